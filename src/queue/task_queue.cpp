#include "queue/task_queue.h"

#include <algorithm>

#include "core/ids.h"
#include "core/log.h"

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

std::vector<std::string> TaskSender::queues_with_work(const std::vector<std::string>& queues) {
  std::vector<std::string> argv{"EVAL",
                                "local busy = {} "
                                "for i = 1, #KEYS, 2 do "
                                "if redis.call('LLEN', KEYS[i]) > 0 or redis.call('LLEN', KEYS[i + 1]) > 0 then "
                                "busy[#busy + 1] = ARGV[(i + 1) / 2] end end "
                                "return busy",
                                std::to_string(queues.size() * 2)};
  for (const auto& queue : queues) {
    argv.push_back(queue_key(queue));
    argv.push_back(running_key(queue));
  }
  argv.insert(argv.end(), queues.begin(), queues.end());
  Reply reply = connections_.command(argv);
  if (reply.type != Reply::Type::Array) throw RedisError("unexpected reply to the queue check");
  std::vector<std::string> busy;
  for (const auto& element : reply.elements) busy.push_back(element.text);
  return busy;
}

ResultStore::ResultStore(RedisAddress store, RetryPolicy policy) : connections_(std::move(store), policy) {}

TaskStatus ResultStore::get(const std::string& task_id) {
  Reply reply = connections_.command({"GET", task_key(task_id)});
  if (reply.is_nil()) return {};
  if (reply.type != Reply::Type::String) throw RedisError("unexpected reply type for task record " + task_id);
  return TaskStatus::from_text(reply.text);
}

void ResultStore::put(const std::string& task_id, const TaskStatus& status) {
  // Published in the same step as the write, so whoever follows the channel
  // never learns of a record the store does not hold yet, and answers its
  // readers without polling the store.
  Reply reply = connections_.command({"EVAL",
                                      "local stored = redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2]) "
                                      "redis.call('PUBLISH', ARGV[3], ARGV[1]) return stored",
                                      "1", task_key(task_id), status.to_text(), std::to_string(kResultTtlSeconds),
                                      record_channel(task_id)});
  if (reply.type != Reply::Type::Status || reply.text != "OK")
    throw RedisError("task record of " + task_id + " was not stored");
}

void ResultStore::set_progress(const std::string& task_id, const std::string& step) {
  TaskStatus status;
  status.state = TaskState::Progress;
  status.info = Json{{"step", step}};
  put(task_id, status);
}

void ResultStore::set_success(const std::string& task_id, Json result) {
  TaskStatus status;
  status.state = TaskState::Success;
  status.result = std::move(result);
  put(task_id, status);
}

void ResultStore::set_failure(const std::string& task_id, const std::string& message) {
  TaskStatus status;
  status.state = TaskState::Failure;
  status.error = message;
  put(task_id, status);
}

TaskConsumer::TaskConsumer(RedisAddress broker, std::string queue, ResultStore& results)
    : queue_(std::move(queue)), results_(results), connection_(std::move(broker), RetryPolicy::forever()) {}

int TaskConsumer::put_back_running(bool a_worker_died) {
  int put_back = 0;
  Reply left = connection_.command({"LRANGE", running_key(queue_), "0", "-1"});
  if (left.type != Reply::Type::Array) throw RedisError("unexpected reply to LRANGE on " + queue_);
  // Oldest first: the running list is pushed on the left, so its tail is oldest.
  for (auto it = left.elements.rbegin(); it != left.elements.rend(); ++it) {
    const std::string& raw = it->text;
    TaskMessage message;
    try {
      message = TaskMessage::from_text(raw);
    } catch (const std::exception& e) {
      log::warn("Dropping unreadable message left running on {}: {}", queue_, e.what());
      connection_.command({"LREM", running_key(queue_), "1", raw});
      continue;
    }
    // A worker that died after recording the outcome but before releasing
    // the message: the task is done and must not be run (and announced) again.
    if (is_finished(results_.get(message.id).state)) {
      log::info("Task {} ({}) left running had already ended; forgetting it", message.task, message.id);
      connection_.command({"LREM", running_key(queue_), "1", raw});
      continue;
    }
    if (a_worker_died) message.attempt += 1;
    if (message.attempt >= kMaxWorkerDeaths) {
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
      connection_.command({"LREM", running_key(queue_), "1", raw});
      continue;
    }
    log::warn("Putting back task {} ({}) that a stopped worker left unfinished (attempt {})", message.task, message.id,
              message.attempt + 1);
    // One script, so a crash here neither loses nor doubles the task.
    connection_.command({"EVAL",
                         "if redis.call('LREM', KEYS[1], 1, ARGV[1]) == 1 then "
                         "redis.call('RPUSH', KEYS[2], ARGV[2]) end return 1",
                         "2", running_key(queue_), queue_key(queue_), raw, message.to_text()});
    ++put_back;
  }
  return put_back;
}

std::optional<std::string> TaskConsumer::take(std::chrono::milliseconds block) {
  // In seconds with a fraction; a zero would block for ever.
  block = std::max(block, std::chrono::milliseconds(1));
  const auto read_limit = block + std::chrono::seconds(5);
  const std::string millis = std::to_string(1000 + block.count() % 1000);
  const std::string seconds = std::to_string(block.count() / 1000) + "." + millis.substr(1);
  for (;;) {
    if (reply_lost_) {
      // Whatever the running list holds was moved for a reply we never read.
      if (int put_back = put_back_running(false); put_back > 0)
        log::warn("Put back {} task(s) taken from {} while the connection broke", put_back, queue_);
      reply_lost_ = false;
    }
    try {
      // Once: sent again blindly, a move whose reply was lost would be followed by another.
      Reply reply = connection_.command_once(
          {"BLMOVE", queue_key(queue_), running_key(queue_), "RIGHT", "LEFT", seconds}, read_limit);
      if (reply.is_nil()) return std::nullopt;
      if (reply.type != Reply::Type::String) throw RedisError("unexpected reply to BLMOVE on " + queue_);
      return reply.text;
    } catch (const RedisUnavailable& e) {
      log::warn("{}; reconnecting", e.what());
      reply_lost_ = true;
    }
  }
}

void TaskConsumer::release(const std::string& raw) {
  Reply removed = connection_.command({"LREM", running_key(queue_), "1", raw});
  // Zero means the message was already gone, which is harmless; anything
  // but a count means the server did not do what was asked.
  if (removed.type != Reply::Type::Integer) throw RedisError("unexpected reply to LREM on " + queue_);
}

}  // namespace bexlo::queue
