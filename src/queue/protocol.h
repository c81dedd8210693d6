#pragma once
// What the orchestrator and the workers agree on inside Redis.
//
//   bexlo:queue:<queue>                  list of task messages; pushed on the left, taken from the right
//   bexlo:running:<queue>:<worker id>    list holding what that worker is running now
//   bexlo:alive:<queue>:<worker id>      the worker's heartbeat, expiring a few seconds after its last beat
//   bexlo:workers:<queue>                hash of the queue's workers (id -> "live" | "dead")
//   bexlo:grace:<queue>:<worker id>      how long a dead worker's list is still watched for a late move
//   bexlo:deaths:<task id>               how many workers died while running the task
//   bexlo:task:<task id>                 the task's state record, expiring an hour after it was written
//   bexlo:running:<queue>                the single running list of earlier versions, put back once
//   bexlo:record:<task id>               channel: every write of the state record is also published here,
//                                        the record's text as the message, in the same step as the write
//
// A message is JSON {"id", "task", "args", "kwargs", "queue", "sent_at", "attempt"}.
// A state record is JSON {"status", and "result" | "error" | "info", "date_done"}.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bexlo::queue {

inline constexpr int kResultTtlSeconds = 3600;
// A task that was running when its worker died this many times is given up.
inline constexpr int kMaxWorkerDeaths = 3;

std::string queue_key(std::string_view queue);
// The single running list of earlier versions (one worker per queue).
std::string running_key(std::string_view queue);
std::string worker_running_key(std::string_view queue, std::string_view worker_id);
std::string heartbeat_key(std::string_view queue, std::string_view worker_id);
std::string workers_key(std::string_view queue);
std::string grace_key(std::string_view queue, std::string_view worker_id);
std::string deaths_key(std::string_view task_id);
std::string task_key(std::string_view task_id);
std::string record_channel(std::string_view task_id);
// Every task's record channel, for PSUBSCRIBE.
inline constexpr std::string_view kRecordChannels = "bexlo:record:*";
// The task id of a record channel, or "" for any other channel.
std::string task_of_record_channel(std::string_view channel);

// A script for EVAL with no keys and the queue as its one argument: how many
// tasks the queue's workers (and an earlier version's list) hold running.
inline constexpr const char* kRunningCountScript =
    "local q = ARGV[1] local n = redis.call('LLEN', 'bexlo:running:' .. q) "
    "for _, id in ipairs(redis.call('HKEYS', 'bexlo:workers:' .. q)) do "
    "n = n + redis.call('LLEN', 'bexlo:running:' .. q .. ':' .. id) end return n";

// A worker's name across every machine that serves a queue: the host's
// name, the process id and random bytes (a restarted container can reuse
// both of the first two).
std::string new_worker_id();

struct TaskMessage {
  std::string id;
  std::string task;
  Json args = Json::array();
  Json kwargs = Json::object();
  std::string queue;
  std::string sent_at;
  int attempt = 0;  // how many workers died while running it

  std::string to_text() const;
  // Throws std::invalid_argument when the text is not a task message.
  static TaskMessage from_text(std::string_view text);
};

enum class TaskState { Pending, Progress, Success, Failure, Revoked };

std::string_view state_name(TaskState state);
bool is_finished(TaskState state);

struct TaskStatus {
  TaskState state = TaskState::Pending;
  Json result;        // Success: the result record
  Json info;          // Progress: {"step": text}
  std::string error;  // Failure: the message alone

  std::string to_text() const;
  static TaskStatus from_text(std::string_view text);  // throws std::invalid_argument
};

}  // namespace bexlo::queue
