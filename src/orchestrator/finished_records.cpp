#include "orchestrator/finished_records.h"

namespace bexlo::orchestrator {

FinishedRecords::FinishedRecords(std::size_t capacity, std::chrono::seconds lifetime)
    : capacity_(capacity == 0 ? 1 : capacity), lifetime_(lifetime) {}

void FinishedRecords::add(const std::string& task_id, const queue::TaskStatus& status, Clock::time_point now) {
  if (!queue::is_finished(status.state)) return;
  std::lock_guard lock(mutex_);
  auto [it, fresh] = records_.insert_or_assign(task_id, Entry{status, now});
  if (!fresh) return;  // the same task ended twice: kept in its old place
  order_.push_back(task_id);
  // Every kept id is in the order exactly once, so this keeps both bounded.
  while (records_.size() > capacity_) {
    records_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<queue::TaskStatus> FinishedRecords::find(const std::string& task_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(task_id);
  if (it == records_.end()) return std::nullopt;
  // The store has let it go too; the entry itself leaves in its turn.
  if (now - it->second.added >= lifetime_) return std::nullopt;
  return it->second.status;
}

void FinishedRecords::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
  order_.clear();
}

std::size_t FinishedRecords::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace bexlo::orchestrator
