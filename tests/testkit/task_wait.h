#pragma once
#include <chrono>
#include <string>

#include "queue/task_queue.h"

namespace bexlo::testkit {

// Polls the store until the task has ended (SUCCESS, FAILURE, REVOKED);
// fails the calling test and returns the last state seen after `limit`.
queue::TaskStatus wait_for_end(queue::ResultStore& store, const std::string& task_id,
                               std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace bexlo::testkit
