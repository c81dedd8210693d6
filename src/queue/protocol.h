#pragma once
// What the orchestrator and the workers agree on inside Redis.
//
//   bexlo:queue:<queue>       list of task messages; pushed on the left, taken from the right
//   bexlo:running:<queue>     list holding the message its worker is running now
//   bexlo:task:<task id>      the task's state record, expiring an hour after it was written
//   bexlo:record:<task id>    channel: every write of the state record is also published here,
//                             the record's text as the message, in the same step as the write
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
std::string running_key(std::string_view queue);
std::string task_key(std::string_view task_id);
std::string record_channel(std::string_view task_id);
// Every task's record channel, for PSUBSCRIBE.
inline constexpr std::string_view kRecordChannels = "bexlo:record:*";
// The task id of a record channel, or "" for any other channel.
std::string task_of_record_channel(std::string_view channel);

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
