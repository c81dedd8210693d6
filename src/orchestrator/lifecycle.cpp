/*
 * Starts and stops the host's workers according to the tasks waiting or running on their queues. A
 * sent task raises its queue's count, asks the host to start the worker and gets a monitor that
 * polls the task's state; when a queue's count falls to zero, a delayed stop begins, and new work
 * cancels it. A repeating backlog check also wakes workers for queues that hold tasks. Blocking
 * calls run on the pool and post their results back to the loop. The maps and counts have no lock,
 * so they must be touched on the loop only.
 */
#include "orchestrator/lifecycle.h"

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "core/own_log.h"
#include "core/task_table.h"

namespace bexlo::orchestrator {

namespace asio = boost::asio;

namespace {

// Each queue's worker, as the task table names it: a queue appears there
// once per task, always with the same worker.
const std::map<std::string, std::string>& queue_to_worker() {
  // Built on first use and never changed afterwards. C++ makes that first use thread-safe, which
  // matters because the pool reads the map in the backlog check while the loop reads it for
  // wake-ups.
  static const std::map<std::string, std::string> kQueueToWorker = [] {
    std::map<std::string, std::string> map;
    // emplace leaves an existing entry alone, so two tasks sharing a queue still give one entry.
    for (const tasks::TaskRoute& route : tasks::task_table())
      map.emplace(std::string(route.queue), std::string(route.worker));
    return map;
  }();
  return kQueueToWorker;
}

}  // namespace

// The pointer refers into the static map, so it stays valid after the call; null means the task
// table has no such queue.
const std::string* worker_for_queue(const std::string& queue) {
  auto it = queue_to_worker().find(queue);
  return it == queue_to_worker().end() ? nullptr : &it->second;
}

std::vector<std::string> queues_with_workers() {
  std::vector<std::string> queues;
  for (const auto& [queue, worker] : queue_to_worker()) queues.push_back(queue);
  return queues;
}

struct WorkerLifecycle::Monitor {
  explicit Monitor(asio::io_context& loop, std::string id) : task_id(std::move(id)), timer(loop) {}
  std::string task_id;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Set once, on the loop. A state read still out on the pool sees it on return and does not arm
  // the timer again.
  bool ended = false;
};

WorkerLifecycle::WorkerLifecycle(asio::io_context& loop, asio::thread_pool& pool, HostAction host, StateReader reader,
                                 Timing timing)
    : loop_(loop), pool_(pool), host_(std::move(host)), reader_(std::move(reader)), timing_(timing) {}

// Cancelled waits still run their handlers, with an error code, possibly after this object is
// gone. So handlers test the code and `alive` before touching any member.
WorkerLifecycle::~WorkerLifecycle() {
  *alive_ = false;
  for (auto& [id, monitor] : monitors_) monitor->timer.cancel();
  for (auto& [queue, timer] : delayed_stops_) timer->cancel();
  if (backlog_timer_) backlog_timer_->cancel();
}

void WorkerLifecycle::watch_backlog(BacklogReader reader) {
  backlog_ = std::move(reader);
  backlog_timer_ = std::make_unique<asio::steady_timer>(loop_);
  sweep_backlog();
}

// One round goes from the loop to the pool and back, and only then is the timer set for the next.
// Rounds therefore never overlap, and a slow check pushes the next one later.
void WorkerLifecycle::sweep_backlog() {
  std::weak_ptr<bool> alive = alive_;
  asio::post(pool_, [this, &loop = loop_, reader = backlog_, alive] {
    // The service runs for days: its log is kept bounded at the same pace.
    log::rotate_own_log(log::process_log_limit());
    std::vector<std::string> waiting;
    std::string error;
    try {
      waiting = reader(queues_with_workers());
    } catch (const std::exception& e) {
      error = e.what();
    }
    asio::post(loop, [this, alive, waiting = std::move(waiting), error] {
      if (alive.expired()) return;
      if (!error.empty()) log::warn("Queue check failed: {}", error);
      std::set<std::string> seen;
      for (const auto& queue : waiting) {
        // Said once while a queue stays busy, not at every check.
        if (!backlog_seen_.contains(queue)) log::info("Tasks wait on {}; making sure its worker runs", queue);
        seen.insert(queue);
        schedule_worker_wakeup(queue);
      }
      // A failed check leaves `waiting` empty. Storing that would forget the busy queues and
      // announce them again at the next good check, so the old set is kept.
      if (error.empty()) backlog_seen_ = std::move(seen);
      backlog_timer_->expires_after(timing_.backlog_interval);
      backlog_timer_->async_wait([this, alive](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        sweep_backlog();
      });
    });
  });
}

void WorkerLifecycle::task_sent(const std::string& task_id, const std::string& queue) {
  active_[queue] += 1;
  task_queue_[task_id] = queue;
  schedule_worker_wakeup(queue);
  start_monitor(task_id);
}

int WorkerLifecycle::active_count(const std::string& queue) const {
  auto it = active_.find(queue);
  return it == active_.end() ? 0 : it->second;
}

// Does nothing for an id that is not tracked, so an end reported twice is counted once. With two
// tasks on a queue, the first end takes the count from 2 to 1 and the second to 0, which starts
// the stop delay.
void WorkerLifecycle::mark_task_finished(const std::string& task_id) {
  auto it = task_queue_.find(task_id);
  if (it == task_queue_.end()) return;
  // Copied because the erase below destroys the string the iterator refers to.
  const std::string queue = it->second;
  task_queue_.erase(it);
  int& count = active_[queue];
  count = std::max(0, count - 1);
  if (count == 0) {
    cancel_delayed_stop(queue);
    start_delayed_stop(queue);
  }
}

void WorkerLifecycle::task_ended(const std::string& task_id) {
  if (auto it = monitors_.find(task_id); it != monitors_.end()) {
    end_monitor(it->second);  // counts it off as well
    return;
  }
  mark_task_finished(task_id);
}

void WorkerLifecycle::schedule_worker_wakeup(const std::string& queue) {
  // Work for the queue keeps its worker, even while an earlier wake-up is
  // still out and this one is folded into it.
  cancel_delayed_stop(queue);
  // Three tasks sent in quick succession to one queue make one start request while the first is
  // still out.
  if (wakeups_.contains(queue)) return;
  const std::string* worker = worker_for_queue(queue);
  if (worker == nullptr) {
    log::error("Worker wake-up error for {}: No worker is configured for queue {}", queue, queue);
    return;
  }
  // Marked only once a worker is known; the early return above would otherwise leave the queue
  // marked, with nothing to clear it.
  wakeups_.insert(queue);
  std::weak_ptr<bool> alive = alive_;
  // Work on the pool touches nothing of `this` until it is back on the loop
  // and has seen that the lifecycle still exists.
  asio::post(pool_, [this, &loop = loop_, host = host_, alive, queue, worker = *worker] {
    bool started = false;
    std::string error;
    try {
      started = host("start-worker", worker);
    } catch (const std::exception& e) {
      error = e.what();
    }
    asio::post(loop, [this, alive, queue, worker, started, error] {
      if (alive.expired()) return;
      // Cleared whether the request worked or not, so the next task or backlog check can ask
      // again.
      wakeups_.erase(queue);
      if (!error.empty()) {
        log::error("Worker wake-up error for {}: {}", queue, error);
      } else if (!started) {
        log::warn("Secondary host callback unavailable for {}; the desktop wake path remains active.", worker);
      }
    });
  });
}

void WorkerLifecycle::cancel_delayed_stop(const std::string& queue) {
  auto it = delayed_stops_.find(queue);
  if (it == delayed_stops_.end()) return;
  it->second->cancel();
  delayed_stops_.erase(it);
}

void WorkerLifecycle::start_delayed_stop(const std::string& queue) {
  auto timer = std::make_unique<asio::steady_timer>(loop_, timing_.stop_delay);
  asio::steady_timer* raw = timer.get();
  delayed_stops_[queue] = std::move(timer);
  std::weak_ptr<bool> alive = alive_;
  raw->async_wait([this, alive, queue, raw](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;  // cancelled
    auto it = delayed_stops_.find(queue);
    // Cancelling cannot recall a handler already queued with success. The map shows whether this
    // timer is still the queue's current one; if it was removed or replaced, the stop is dropped.
    if (it == delayed_stops_.end() || it->second.get() != raw) return;
    delayed_stops_.erase(it);
    if (active_count(queue) > 0) return;
    const std::string* worker = worker_for_queue(queue);
    if (worker == nullptr) return;
    // Captures copies and not `this`, so it needs no `alive` check and may finish after the
    // lifecycle is gone.
    asio::post(pool_, [host = host_, worker = *worker] {
      bool stopped = false;
      try {
        stopped = host("stop-worker", worker);
      } catch (const std::exception&) {
      }
      if (!stopped) log::warn("Secondary stop callback unavailable for {}.", worker);
    });
  });
}

void WorkerLifecycle::start_monitor(const std::string& task_id) {
  if (auto old = monitors_.find(task_id); old != monitors_.end()) end_monitor(old->second);
  auto monitor = std::make_shared<Monitor>(loop_, task_id);
  monitors_[task_id] = monitor;
  // The first read goes out at once, not after a poll interval.
  poll_monitor(monitor);
}

void WorkerLifecycle::poll_monitor(const std::shared_ptr<Monitor>& monitor) {
  if (monitor->ended) return;
  // Giving up counts the task as finished, so one whose end is never seen cannot hold its worker
  // forever. The age is checked only before a read, so a monitor can outlast the limit by about
  // one interval plus one read.
  if (std::chrono::steady_clock::now() - monitor->started >= timing_.monitor_lifetime) {
    end_monitor(monitor);
    return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Holding the shared pointer keeps the monitor alive during the read, even if it leaves
  // `monitors_` meanwhile.
  asio::post(pool_, [this, &loop = loop_, reader = reader_, alive, monitor] {
    std::optional<queue::TaskState> state;
    std::string error;
    try {
      state = reader(monitor->task_id);
    } catch (const std::exception& e) {
      error = e.what();
    }
    asio::post(loop, [this, alive, monitor, state, error] {
      if (alive.expired() || monitor->ended) return;
      if (state && queue::is_finished(*state)) {
        end_monitor(monitor);
        return;
      }
      // A failed read is treated like an unfinished task: it is logged and tried again after the
      // same interval.
      if (!error.empty()) log::warn("Task monitor retry for {}: {}", monitor->task_id, error);
      monitor->timer.expires_after(timing_.poll_interval);
      monitor->timer.async_wait([this, alive, monitor](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        poll_monitor(monitor);
      });
    });
  });
}

void WorkerLifecycle::end_monitor(const std::shared_ptr<Monitor>& monitor) {
  if (monitor->ended) return;
  monitor->ended = true;
  monitor->timer.cancel();
  auto it = monitors_.find(monitor->task_id);
  if (it != monitors_.end() && it->second == monitor) monitors_.erase(it);
  mark_task_finished(monitor->task_id);
}

}  // namespace bexlo::orchestrator
