#include "worker/frame.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "core/atomic_file.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/own_log.h"
#include "core/settings.h"
#include "core/text.h"
#include "queue/task_queue.h"

namespace bexlo::worker {

void clear_earlier_runs(const queue::TaskMessage& message);

namespace {

const char* type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_float:
      return "a decimal number";
    default:
      return "a whole number";
  }
}

std::string demangled_current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && name ? name.get() : type->name();
}

// The chain of nested exceptions, outermost first: C++'s counterpart of a trace.
void append_nested(const std::exception& e, std::string& trace, int depth = 1) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    trace +=
        "\n  " + std::string(depth * 2, ' ') + "caused by " + demangled_current_exception_type() + ": " + inner.what();
    append_nested(inner, trace, depth + 1);
  } catch (...) {
    trace += "\n    caused by an unknown exception";
  }
}

// SIGTERM asks the worker to end, never to drop what it is doing: a task in
// progress is finished and recorded first. The handler only sets the flag;
// the consume loop and the watchdog act on it where an exit is safe.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// Until the worker touches the queue (loading a model, connecting) nothing
// is lost by ending at once, which a broker that cannot be reached would
// otherwise put off for ever.
std::atomic<bool> touched_queue{false};

void on_stop_signal(int) {
  stop_requested.store(true);
  if (!touched_queue.load()) ::_exit(0);
}

void install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

// Ends the worker once it has had no task for its idle time. Taking a task
// and deciding to exit are exclusive: the process never ends while a BLMOVE
// is outstanding (its reply could carry a task already moved to the running
// list) nor between taking a task and recording its outcome.
class IdleWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit IdleWatchdog(long long timeout_seconds)
      : timeout_(std::chrono::seconds(timeout_seconds)), last_activity_(Clock::now()) {}

  void start() {
    const auto interval = std::chrono::milliseconds(settings::env_int_or("BEXLO_IDLE_CHECK_MS", 10000));
    std::thread([this, interval] {
      for (;;) {
        std::this_thread::sleep_for(interval);
        std::lock_guard hold(mutex_);
        if (busy_ || taking_) {
          if (busy_ && stop_requested && !stop_noted_) {
            stop_noted_ = true;
            log::info("Asked to stop: finishing the current task first");
          }
          continue;
        }
        if (stop_requested) exit_stopped();
        if (idle_for_too_long()) exit_idle();
      }
    }).detach();
  }

  // Before the consume loop takes: ends the process when the idle time is
  // up, else marks a take as outstanding and says how long it may block, so
  // that an idle worker still ends close to its time.
  std::chrono::milliseconds begin_take() {
    std::lock_guard hold(mutex_);
    if (stop_requested) exit_stopped();
    if (idle_for_too_long()) exit_idle();
    taking_ = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ - (Clock::now() - last_activity_));
    return std::clamp(left, kShortestTake, kLongestTake);
  }
  // After the take: a task that arrived makes the worker busy at once.
  void end_take(bool got_task) {
    std::lock_guard hold(mutex_);
    taking_ = false;
    if (got_task) {
      busy_ = true;
      last_activity_ = Clock::now();
    }
  }
  // Once the task's outcome is recorded and the message released.
  void end_task() {
    std::lock_guard hold(mutex_);
    last_activity_ = Clock::now();
    busy_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds kShortestTake{100};
  static constexpr std::chrono::milliseconds kLongestTake{5000};

  bool idle_for_too_long() const { return Clock::now() - last_activity_ > timeout_; }
  // Called with the lock held, so no take can start meanwhile.
  [[noreturn]] static void exit_idle() {
    log::info("Worker idle, shutting down...");
    std::fflush(stdout);
    std::_Exit(0);
  }
  [[noreturn]] static void exit_stopped() {
    log::info("Worker asked to stop, shutting down...");
    std::fflush(stdout);
    std::_Exit(0);
  }

  const Clock::duration timeout_;
  std::mutex mutex_;
  bool busy_ = false;
  bool taking_ = false;
  bool stop_noted_ = false;
  Clock::time_point last_activity_;
};

const TaskDef* find_task(const WorkerDef& worker, const std::string& name) {
  for (const auto& task : worker.tasks)
    if (task.name == name) return &task;
  return nullptr;
}

// Texts longer than this go into a failure's trace as their first
// kShownTextBytes bytes and their length: a user's whole document has no
// place in a log, and forty failed 4 MiB tasks would fill a disk.
constexpr std::size_t kLoggedTextBytes = 200;
constexpr std::size_t kShownTextBytes = 64;

Json cut_texts(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kLoggedTextBytes) return value;
    std::size_t end = kShownTextBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // whole characters
    return text.substr(0, end) + "... (" + std::to_string(text.size()) + " bytes)";
  }
  if (value.is_array() || value.is_object()) {
    Json cut = value;
    for (auto& item : cut) item = cut_texts(item);
    return cut;
  }
  return value;
}

std::string loggable_args(const Json& args) {
  return cut_texts(args).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Named arguments as they go into a failure's trace, with secrets such as
// API keys masked: logs are read by people who should not see them.
std::string loggable_kwargs(const Json& kwargs) {
  Json shown = cut_texts(kwargs);
  for (auto& [name, value] : shown.items()) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool secret = lower.find("key") != std::string::npos || lower.find("password") != std::string::npos ||
                        lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
    if (secret && !value.is_null()) value = "***";
  }
  return shown.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string preview(const std::string& raw) { return raw.size() > 200 ? raw.substr(0, 200) + "..." : raw; }

// The handler of a task whose failures are part of its answer.
Json handler_answering_failures(const TaskDef& task, TaskCall& call) {
  try {
    return task.handler(call);
  } catch (const ArgumentError&) {
    throw;
  } catch (const std::exception& e) {
    std::string trace = "Task " + call.task_name() + " [" + call.task_id() + "] answered a failure\n  " +
                        demangled_current_exception_type() + ": " + e.what();
    append_nested(e, trace);
    log::error("{}", trace);
    return Json{{"error", text::without_paths(e.what())}};
  }
}

void run_one(const WorkerDef& worker, const std::string& raw, queue::ResultStore& results) {
  queue::TaskMessage message;
  try {
    message = queue::TaskMessage::from_text(raw);
  } catch (const std::exception& e) {
    log::error("Dropping a message that is not a task ({}): {}", e.what(), preview(raw));
    return;
  }

  log::info("Task {} [{}] received", message.task, message.id);
  const auto started = std::chrono::steady_clock::now();
  try {
    const TaskDef* task = find_task(worker, message.task);
    if (task == nullptr) throw ArgumentError("Task '" + message.task + "' is not served by " + worker.name + ".");
    TaskCall call(message, task->params, &results);
    Json result = task->failures_in_result ? handler_answering_failures(*task, call) : task->handler(call);
    const bool recorded = results.set_success(message.id, std::move(result));
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Delivery is at least once: another worker may have ended it first, and
    // only the first outcome is announced.
    if (recorded)
      log::info("Task {} [{}] succeeded in {:.3f}s", message.task, message.id, took);
    else
      log::info("Task {} [{}] ran again in {:.3f}s; the outcome recorded first stands", message.task, message.id, took);
  } catch (const std::exception& e) {
    std::string trace = "Task " + message.task + " [" + message.id +
                        "] failed\n  args: " + loggable_args(message.args) +
                        "\n  kwargs: " + loggable_kwargs(message.kwargs) + "\n  " + demangled_current_exception_type() +
                        ": " + e.what();
    append_nested(e, trace);
    log::error("{}", trace);
    // The log keeps the paths; the user's message names files alone.
    results.set_failure(message.id, text::without_paths(e.what()));
  } catch (...) {
    log::error("Task {} [{}] failed with an exception of type {}", message.task, message.id,
               demangled_current_exception_type());
    results.set_failure(message.id, "Unknown error");
  }
  clear_earlier_runs(message);
}

}  // namespace

TaskCall::TaskCall(const queue::TaskMessage& message, const std::vector<Param>& params, queue::ResultStore* results)
    : message_(message), results_(results) {
  const std::string& task = message.task;
  if (message.args.size() > params.size())
    throw ArgumentError(task + " takes " + std::to_string(params.size()) + " arguments but " +
                        std::to_string(message.args.size()) + " were given.");
  for (const auto& [name, value] : message.kwargs.items()) {
    bool known = false;
    for (const auto& param : params) known = known || param.name == name;
    if (!known) throw ArgumentError(task + " got an unexpected argument '" + name + "'.");
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    const bool positional = i < message.args.size();
    auto named = message.kwargs.find(param.name);
    if (positional && named != message.kwargs.end())
      throw ArgumentError(task + " got two values for the argument '" + param.name + "'.");
    if (positional) {
      bound_.emplace_back(param.name, message.args[i]);
    } else if (named != message.kwargs.end()) {
      bound_.emplace_back(param.name, *named);
    } else if (param.default_value) {
      bound_.emplace_back(param.name, *param.default_value);
    } else {
      throw ArgumentError(task + " is missing the argument '" + param.name + "'.");
    }
  }
}

const Json& TaskCall::value(const std::string& name) const {
  for (const auto& [bound_name, value] : bound_)
    if (bound_name == name) return value;
  throw std::logic_error("task " + message_.task + " has no parameter " + name);
}

void TaskCall::wrong_type(const std::string& name, const char* expected) const {
  throw ArgumentError("The argument '" + name + "' of " + message_.task + " must be " + expected + ", not " +
                      type_word(value(name)) + ".");
}

std::string TaskCall::text(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_string()) wrong_type(name, "a text");
  return v.get<std::string>();
}

std::optional<std::string> TaskCall::optional_text(const std::string& name) const {
  const Json& v = value(name);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) wrong_type(name, "a text or null");
  return v.get<std::string>();
}

long long TaskCall::whole(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_number_integer()) wrong_type(name, "a whole number");
  return v.get<long long>();
}

double TaskCall::number(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_number()) wrong_type(name, "a number");
  return v.get<double>();
}

bool TaskCall::flag(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_boolean()) wrong_type(name, "a boolean");
  return v.get<bool>();
}

std::vector<std::string> TaskCall::texts(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_array()) wrong_type(name, "a list of texts");
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) wrong_type(name, "a list of texts");
    items.push_back(item.get<std::string>());
  }
  return items;
}

std::vector<long long> TaskCall::wholes(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_array()) wrong_type(name, "a list of whole numbers");
  std::vector<long long> items;
  for (const auto& item : v) {
    if (!item.is_number_integer()) wrong_type(name, "a list of whole numbers");
    items.push_back(item.get<long long>());
  }
  return items;
}

void TaskCall::progress(const std::string& step) const {
  if (results_ != nullptr) results_->set_progress(message_.id, step);
}

void TaskCall::progress_info(const Json& info) const {
  if (results_ != nullptr) results_->set_progress_info(message_.id, info);
}

// The ids a task's files are named after: its own and the file ids the
// orchestrator gave its uploads, which every stored and output name holds.
std::vector<std::string> file_keys(const queue::TaskMessage& message) {
  std::vector<std::string> keys = {message.id};
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  const std::string text = message.args.dump(-1, ' ', false, Json::error_handler_t::replace) + " " +
                           message.kwargs.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (std::sregex_iterator it(text.begin(), text.end(), uuid), end; it != end; ++it) keys.push_back(it->str());
  return keys;
}

// A task given up after its workers died leaves no half-written outputs.
void clear_abandoned(const queue::TaskMessage& message) {
  for (const std::string& name : remove_part_files(settings::outputs_dir(), file_keys(message)))
    log::info("Removed {} left half-written by abandoned task {}", name, message.id);
}

// A task taken again after its worker was presumed dead: once its outcome
// is recorded, the parts the earlier runs left are of no use. Each writer
// has a part of its own, so nothing else removes them; a run still going
// elsewhere only loses a rename whose outcome would not be recorded anyway.
void clear_earlier_runs(const queue::TaskMessage& message) {
  if (message.attempt <= 0) return;
  for (const std::string& name : remove_part_files(settings::outputs_dir(), file_keys(message)))
    log::info("Removed {} left half-written by an earlier run of task {}", name, message.id);
}

long long idle_timeout_seconds(const WorkerDef& worker) {
  const long long value = settings::env_int_or("WORKER_IDLE_TIMEOUT", -1);
  return value < 0 ? worker.default_idle_timeout_seconds : value;
}

int run(const WorkerDef& worker) {
  queue::ignore_broken_pipes();
  install_stop_handler();
  log::init_stdout(worker.name);
  const std::uint64_t log_limit = log::process_log_limit();
  log::rotate_own_log(log_limit);
  try {
    // The service definition names the queue it expects; a worker started
    // for another queue (a wrong command) ends at once rather than leaving
    // that queue's tasks waiting for ever.
    if (const auto expected = settings::env("WORKER_QUEUE");
        expected && !expected->empty() && *expected != worker.queue)
      throw std::runtime_error("it serves the queue " + worker.queue + ", not " + *expected + " (WORKER_QUEUE)");
    const auto broker = queue::RedisAddress::parse(settings::broker_url());
    const auto store = queue::RedisAddress::parse(settings::result_url());
    const long long idle_timeout = idle_timeout_seconds(worker);

    // One task may fail for want of memory; the machine must not.
    if (const auto memory = limits::limit_this_worker())
      log::info("{} memory limit: {} of data", worker.name, limits::describe_bytes(*memory));
    if (worker.load) worker.load();
    IdleWatchdog watchdog(idle_timeout);  // last activity: loading finished

    queue::ResultStore results(store, queue::RetryPolicy::forever());
    queue::TaskConsumer consumer(broker, worker.queue, results);
    consumer.on_abandoned(clear_abandoned);
    // Before the watchdog runs: putting tasks back is not cut off half-way.
    touched_queue = true;
    if (int put_back = consumer.recover_interrupted(); put_back > 0)
      log::info("Put back {} interrupted task(s) on {}", put_back, worker.queue);
    watchdog.start();

    std::string names;
    for (const auto& task : worker.tasks) names += (names.empty() ? "" : ", ") + task.name;
    log::info("{} ready on queue {} ({}); broker {}, idle timeout {}s, CPU threads {}", worker.name, worker.queue,
              names, broker.describe(), idle_timeout, settings::cpu_threads());

    for (;;) {
      const auto block = watchdog.begin_take();
      std::optional<std::string> raw;
      try {
        raw = consumer.take(block);
      } catch (...) {
        watchdog.end_take(false);
        throw;
      }
      watchdog.end_take(raw.has_value());
      if (!raw) continue;
      run_one(worker, *raw, results);
      consumer.release(*raw);
      log::rotate_own_log(log_limit);
      watchdog.end_task();
    }
  } catch (const std::exception& e) {
    log::error("{} cannot run: {}", worker.name, e.what());
    return 1;
  }
}

}  // namespace bexlo::worker
