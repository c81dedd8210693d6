#include "queue/task_queue.h"

#include <algorithm>

#include "core/ids.h"
#include "core/log.h"
#include "core/settings.h"
#include "queue/scripts.h"

namespace bexlo::queue {

Reply ConnectionPool::command(const std::vector<std::string>& argv) {
  auto connection = borrow();
  Reply reply = connection->command(argv);  // a connection that threw is dropped, not given back
  give_back(std::move(connection));
  return reply;
}

Reply ConnectionPool::command_once(const std::vector<std::string>& argv) {
  auto connection = borrow();
  // A pooled connection may have outlived its server; finding out with the
  // push itself would leave us not knowing whether it ran.
  connection->command({"PING"});
  Reply reply = connection->command_once(argv);
  give_back(std::move(connection));
  return reply;
}

std::unique_ptr<RedisConnection> ConnectionPool::borrow() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return std::make_unique<RedisConnection>(address_, policy_);
}

void ConnectionPool::give_back(std::unique_ptr<RedisConnection> connection) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
}

TaskSender::TaskSender(RedisAddress broker, RetryPolicy policy) : connections_(std::move(broker), policy) {}

std::string TaskSender::send(const std::string& task, Json args, Json kwargs, const std::string& queue) {
  TaskMessage message;
  message.id = uuid_v4();
  message.task = task;
  message.args = std::move(args);
  message.kwargs = std::move(kwargs);
  message.queue = queue;
  message.sent_at = utc_now_iso();
  Reply pushed = connections_.command_once({"LPUSH", queue_key(queue), message.to_text()});
  if (pushed.type != Reply::Type::Integer || pushed.integer < 1)
    throw RedisError("task " + message.id + " was not queued on " + queue);
  return message.id;
}

std::vector<std::pair<int, bool>> rescue_dead_workers(const std::function<Reply(const std::vector<std::string>&)>& send,
                                                      const std::vector<std::string>& queues,
                                                      std::chrono::milliseconds grace) {
  std::vector<std::string> args{std::to_string(std::max<long long>(grace.count(), 1))};
  args.insert(args.end(), queues.begin(), queues.end());
  Reply reply = scripts::rescue().run(send, {}, args);
  if (reply.type != Reply::Type::Array || reply.elements.size() != queues.size() * 2)
    throw RedisError("unexpected reply to the queue rescue");
  std::vector<std::pair<int, bool>> outcome;
  for (std::size_t i = 0; i < queues.size(); ++i) {
    const int put_back = static_cast<int>(reply.elements[2 * i].integer);
    if (put_back > 0) log::warn("Put back {} task(s) of stopped workers on {}", put_back, queues[i]);
    outcome.emplace_back(put_back, reply.elements[2 * i + 1].integer != 0);
  }
  return outcome;
}

std::vector<std::string> TaskSender::queues_with_work(const std::vector<std::string>& queues) {
  const auto outcome = rescue_dead_workers(
      [this](const std::vector<std::string>& argv) { return connections_.command(argv); }, queues,
      ConsumerOptions{}.grace);
  std::vector<std::string> busy;
  for (std::size_t i = 0; i < queues.size(); ++i)
    if (outcome[i].second) busy.push_back(queues[i]);
  return busy;
}

ResultStore::ResultStore(RedisAddress store, RetryPolicy policy) : connections_(std::move(store), policy) {}

TaskStatus ResultStore::get(const std::string& task_id) {
  Reply reply = connections_.command({"GET", task_key(task_id)});
  if (reply.is_nil()) return {};
  if (reply.type != Reply::Type::String) throw RedisError("unexpected reply type for task record " + task_id);
  return TaskStatus::from_text(reply.text);
}

bool ResultStore::put(const std::string& task_id, const TaskStatus& status) {
  // Sent again after a broken connection, the write finds its own record
  // and leaves it: repeating it is harmless. A write is published in the same
  // step, so whoever follows the channel never learns of a record the store
  // does not hold yet, and answers its readers without polling the store.
  Reply reply = scripts::write_record().run(
      [this](const std::vector<std::string>& argv) { return connections_.command(argv); }, {task_key(task_id)},
      {status.to_text(), std::to_string(kResultTtlSeconds), record_channel(task_id)});
  if (reply.type != Reply::Type::Integer) throw RedisError("task record of " + task_id + " was not stored");
  if (reply.integer == 0 && is_finished(status.state))
    log::warn("Task {} had already ended (another worker finished it); its {} record stays as it was", task_id,
              state_name(status.state));
  return reply.integer == 1;
}

bool ResultStore::set_progress(const std::string& task_id, const std::string& step) {
  TaskStatus status;
  status.state = TaskState::Progress;
  status.info = Json{{"step", step}};
  return put(task_id, status);
}

bool ResultStore::set_progress_info(const std::string& task_id, Json info) {
  TaskStatus status;
  status.state = TaskState::Progress;
  status.info = std::move(info);
  return put(task_id, status);
}

bool ResultStore::set_success(const std::string& task_id, Json result) {
  TaskStatus status;
  status.state = TaskState::Success;
  status.result = std::move(result);
  return put(task_id, status);
}

bool ResultStore::set_failure(const std::string& task_id, const std::string& message) {
  TaskStatus status;
  status.state = TaskState::Failure;
  status.error = message;
  return put(task_id, status);
}

ConsumerOptions ConsumerOptions::from_environment() {
  ConsumerOptions options;
  const auto ms = settings::env_int_or("BEXLO_WORKER_HEARTBEAT_MS", 0);
  if (ms >= 300) options.heartbeat = std::chrono::milliseconds(ms);
  return options;
}

TaskConsumer::TaskConsumer(RedisAddress broker, std::string queue, ResultStore& results, ConsumerOptions options)
    : queue_(std::move(queue)),
      results_(results),
      options_(std::move(options)),
      connection_(std::move(broker), RetryPolicy::forever()) {
  if (options_.worker_id.empty()) options_.worker_id = new_worker_id();
}

TaskConsumer::~TaskConsumer() {
  {
    std::lock_guard hold(beat_mutex_);
    stopping_ = true;
  }
  beat_wake_.notify_all();
  if (beating_.joinable()) beating_.join();
}

void TaskConsumer::beat(RedisConnection& connection) {
  // A beat later than the heartbeat lives is worth nothing: it waits no longer.
  Reply before = scripts::heartbeat().run(
      [&](const std::vector<std::string>& argv) { return connection.command(argv, options_.heartbeat); }, {},
      {queue_, options_.worker_id, std::to_string(options_.heartbeat.count())});
  if (before.type == Reply::Type::String && before.text == "dead")
    log::warn("Worker {} on {} was presumed stopped (its heartbeat expired); its tasks went back to the queue",
              options_.worker_id, queue_);
}

void TaskConsumer::start_heartbeat() {
  if (beating_.joinable()) return;
  // The first beat before any take: a list its owner never registered
  // would be nobody's to rescue.
  beat(connection_);
  beating_ = std::thread([this] {
    // A connection of its own, so a long take never delays a beat; bounded,
    // so the worker's end is never held up by a broker that is away.
    RetryPolicy policy = RetryPolicy::bounded(options_.heartbeat);
    policy.connect_timeout = std::min(policy.connect_timeout, options_.heartbeat / 3);
    RedisConnection own(connection_.address(), policy);
    const auto interval = options_.heartbeat / 3;
    bool reported = false;
    std::unique_lock hold(beat_mutex_);
    while (!beat_wake_.wait_for(hold, interval, [this] { return stopping_; })) {
      hold.unlock();
      try {
        beat(own);
        reported = false;
      } catch (const std::exception& e) {
        if (!reported) log::warn("Heartbeat of worker {} not sent: {}", options_.worker_id, e.what());
        reported = true;
      }
      hold.lock();
    }
  });
}

int TaskConsumer::recover_interrupted() {
  start_heartbeat();
  last_rescue_ = std::chrono::steady_clock::now();
  const auto outcome = rescue_dead_workers(
      [this](const std::vector<std::string>& argv) { return connection_.command(argv); }, {queue_}, options_.grace);
  return outcome.front().first;
}

bool TaskConsumer::settled_on_take(const std::string& raw) {
  TaskMessage message;
  try {
    message = TaskMessage::from_text(raw);
  } catch (const std::exception&) {
    return false;  // the frame reports and drops it
  }
  // Delivery is at least once: a task put back from a worker presumed dead
  // may have ended meanwhile, and must not be run (and announced) again.
  if (is_finished(results_.get(message.id).state)) {
    log::info("Task {} ({}) taken again had already ended; forgetting it", message.task, message.id);
    release(raw);
    return true;
  }
  if (message.attempt < kMaxWorkerDeaths) return false;
  log::error("Task {} ({}) stopped its worker {} times; giving up", message.task, message.id, message.attempt);
  // Cleared before the failure is announced, so whoever sees it finds
  // nothing of the task left; a death in between gives it up again.
  if (on_abandoned_) {
    try {
      on_abandoned_(message);
    } catch (const std::exception& e) {
      log::warn("Clearing up after abandoned task {} failed: {}", message.id, e.what());
    }
  }
  results_.set_failure(message.id, "Task abandoned: its worker stopped unexpectedly " +
                                       std::to_string(message.attempt) + " times while running it.");
  release(raw);
  return true;
}

std::optional<std::string> TaskConsumer::take(std::chrono::milliseconds block) {
  // In seconds with a fraction; a zero would block for ever.
  block = std::max(block, std::chrono::milliseconds(1));
  const auto read_limit = block + std::chrono::seconds(5);
  const std::string millis = std::to_string(1000 + block.count() % 1000);
  const std::string seconds = std::to_string(block.count() / 1000) + "." + millis.substr(1);
  for (;;) {
    start_heartbeat();
    // A live worker is a rescuer too, so a task of a worker that died after
    // this one started does not wait for the next start or queue check.
    if (std::chrono::steady_clock::now() - last_rescue_ >= options_.heartbeat) {
      last_rescue_ = std::chrono::steady_clock::now();
      rescue_dead_workers([this](const std::vector<std::string>& argv) { return connection_.command(argv); },
                          {queue_}, options_.grace);
      // Between tasks our list holds nothing we run: a task there was moved
      // by a take the server served after its connection was given up.
      reply_lost_ = true;
    }
    if (reply_lost_) {
      // Whatever our running list holds was moved for a reply we never read.
      Reply put_back = scripts::put_back_own().run(
          [this](const std::vector<std::string>& argv) { return connection_.command(argv); },
          {worker_running_key(queue_, options_.worker_id), queue_key(queue_)}, {});
      if (put_back.integer > 0)
        log::warn("Put back {} task(s) moved to this worker on {} for a reply it never read", put_back.integer, queue_);
      reply_lost_ = false;
    }
    try {
      // Once: sent again blindly, a move whose reply was lost would be followed by another.
      Reply reply = connection_.command_once(
          {"BLMOVE", queue_key(queue_), worker_running_key(queue_, options_.worker_id), "RIGHT", "LEFT", seconds},
          read_limit);
      if (reply.is_nil()) return std::nullopt;
      if (reply.type != Reply::Type::String) throw RedisError("unexpected reply to BLMOVE on " + queue_);
      if (settled_on_take(reply.text)) return std::nullopt;
      return reply.text;
    } catch (const RedisUnavailable& e) {
      log::warn("{}; reconnecting", e.what());
      reply_lost_ = true;
    }
  }
}

void TaskConsumer::release(const std::string& raw) {
  Reply removed = connection_.command({"LREM", worker_running_key(queue_, options_.worker_id), "1", raw});
  // Zero means the message was already gone, which is harmless; anything
  // but a count means the server did not do what was asked.
  if (removed.type != Reply::Type::Integer) throw RedisError("unexpected reply to LREM on " + queue_);
}

}  // namespace bexlo::queue
