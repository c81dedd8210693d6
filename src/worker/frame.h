#pragma once
// What every tool worker shares: taking tasks from its one queue, binding
// their arguments, recording outcomes, and ending itself when idle.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "queue/protocol.h"

namespace bexlo::queue {
class ResultStore;
}

namespace bexlo::worker {

// A task sent with arguments it cannot take; fails the task with this message.
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Param {
  std::string name;
  std::optional<Json> default_value;  // none: the argument is required
};

// One task's arguments, matched by position or by name exactly as sent.
class TaskCall {
 public:
  // Throws ArgumentError when the arguments do not fit `params`.
  TaskCall(const queue::TaskMessage& message, const std::vector<Param>& params, queue::ResultStore* results);

  const std::string& task_id() const { return message_.id; }
  const std::string& task_name() const { return message_.task; }

  const Json& value(const std::string& name) const;
  std::string text(const std::string& name) const;
  std::optional<std::string> optional_text(const std::string& name) const;  // null reads as none
  long long whole(const std::string& name) const;
  double number(const std::string& name) const;
  bool flag(const std::string& name) const;
  std::vector<std::string> texts(const std::string& name) const;
  std::vector<long long> wholes(const std::string& name) const;

  // Publishes a PROGRESS state with {"step": step}.
  void progress(const std::string& step) const;
  // Publishes a PROGRESS state whose info is the given object ({"step", ...}).
  void progress_info(const Json& info) const;

 private:
  [[noreturn]] void wrong_type(const std::string& name, const char* expected) const;

  const queue::TaskMessage& message_;
  queue::ResultStore* results_;
  std::vector<std::pair<std::string, Json>> bound_;
};

using Handler = std::function<Json(TaskCall&)>;

struct TaskDef {
  std::string name;
  std::vector<Param> params;
  Handler handler;
  // The task's failures are answered inside its result record: an exception
  // of the handler ends the task in SUCCESS with {"error": message} (the
  // message as a failed task's, file names without their folders) instead of
  // FAILURE. Arguments the task cannot take still fail it.
  bool failures_in_result = false;
};

struct WorkerDef {
  std::string name;   // the worker's service name, e.g. "worker-merge"
  std::string queue;  // e.g. "merge_pdf_q"
  std::vector<TaskDef> tasks;
  long long default_idle_timeout_seconds = 600;  // when WORKER_IDLE_TIMEOUT is unset
  std::function<void()> load;                    // loads a fixed model before the first task
};

// Runs the worker until its idle watchdog ends the process, or until SIGTERM,
// which ends it once the task in progress (if any) is recorded. Returns a
// process exit status only when it cannot start at all, among others when
// WORKER_QUEUE is set to a queue other than the worker's own.
int run(const WorkerDef& worker);

// The seconds of WORKER_IDLE_TIMEOUT, or the worker's own default when unset
// or unreadable.
long long idle_timeout_seconds(const WorkerDef& worker);

}  // namespace bexlo::worker
