#pragma once
// The records of tasks that have ended, as the workers pushed them: the
// status route answers these without reading the result store. An ended
// record never changes, so a copy is as good as the store's for as long as
// the store keeps it; progress records do change and are always read from
// the store. Safe to share between threads.
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "queue/protocol.h"

namespace bexlo::orchestrator {

class FinishedRecords {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FinishedRecords(std::size_t capacity = 20000,
                           std::chrono::seconds lifetime = std::chrono::seconds(queue::kResultTtlSeconds));

  // Keeps `status` when it is an end state; others are ignored. The oldest
  // record goes when the capacity is reached.
  void add(const std::string& task_id, const queue::TaskStatus& status, Clock::time_point now = Clock::now());
  // A kept record that has not outlived the store's own copy.
  std::optional<queue::TaskStatus> find(const std::string& task_id, Clock::time_point now = Clock::now());
  // Pushes may have been missed: nothing kept is trusted any more.
  void clear();
  std::size_t size();

 private:
  struct Entry {
    queue::TaskStatus status;
    Clock::time_point added;
  };
  const std::size_t capacity_;
  const Clock::duration lifetime_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> records_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace bexlo::orchestrator
