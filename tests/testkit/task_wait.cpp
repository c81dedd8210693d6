#include "testkit/task_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace bexlo::testkit {

queue::TaskStatus wait_for_end(queue::ResultStore& store, const std::string& task_id,
                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  queue::TaskStatus status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = store.get(task_id);
    if (queue::is_finished(status.state)) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "task " << task_id << " still " << queue::state_name(status.state) << " after " << limit.count()
                << " ms";
  return status;
}

}  // namespace bexlo::testkit
