#pragma once
// The task queue contract in one place: every task name, the queue it is
// sent to and the worker that serves that queue. The submission routes take
// their queues from here and each worker its queue and task names; the
// orchestrator's queue-to-worker map and the host's list of workers are
// built from it.
#include <string_view>
#include <vector>

namespace bexlo::tasks {

struct TaskRoute {
  std::string_view task;
  std::string_view queue;
  std::string_view worker;
};

// In the order of the workers; each task name once.
const std::vector<TaskRoute>& task_table();

// The queue of a task; throws std::out_of_range for a name not in the table.
std::string_view queue_of(std::string_view task);

}  // namespace bexlo::tasks
