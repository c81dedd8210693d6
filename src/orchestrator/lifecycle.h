#pragma once
// Starts a queue's worker when a task is sent to it and stops the worker a
// while after the queue's last task has ended. All state lives on the
// server's event loop; only the blocking calls (host requests, result store
// reads) run on the thread pool, and their results come back to the loop.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queue/protocol.h"

namespace bexlo::orchestrator {

// The worker that consumes each queue; nullptr for a queue without one.
const std::string* worker_for_queue(const std::string& queue);
// Every queue that has a worker.
std::vector<std::string> queues_with_workers();

class WorkerLifecycle {
 public:
  struct Timing {
    std::chrono::milliseconds stop_delay{15000};
    std::chrono::milliseconds poll_interval{2000};
    std::chrono::milliseconds monitor_lifetime{std::chrono::hours(24)};
    // How often queues are checked for tasks that no worker serves.
    std::chrono::milliseconds backlog_interval{5000};
  };
  // Asks the host to "start-worker" or "stop-worker"; true when it agreed.
  // Blocking: called on the pool.
  using HostAction = std::function<bool(const std::string& action, const std::string& worker)>;
  // Reads a task's state from the result store; throws when it cannot.
  // Blocking: called on the pool.
  using StateReader = std::function<queue::TaskState(const std::string& task_id)>;
  // The queues, of those given, holding tasks that wait or were left
  // running; throws when the broker cannot be read. Blocking: called on the pool.
  using BacklogReader = std::function<std::vector<std::string>(const std::vector<std::string>& queues)>;

  WorkerLifecycle(boost::asio::io_context& loop, boost::asio::thread_pool& pool, HostAction host, StateReader reader,
                  Timing timing);
  ~WorkerLifecycle();

  // After a task was sent: counts it, wakes the queue's worker and watches
  // the task until it ends. Call on the loop.
  void task_sent(const std::string& task_id, const std::string& queue);
  // Counts a task off its queue, once however often it is called. Call on the loop.
  void mark_task_finished(const std::string& task_id);
  // The task's end was pushed by its worker: its monitor stops polling and
  // the task is counted off at once. Call on the loop.
  void task_ended(const std::string& task_id);

  // From now on, at once and then every backlog_interval: wakes the worker
  // of every queue that holds tasks, whoever sent them. A worker that died
  // mid-task, or tasks that outlived a restart of the orchestrator or of the
  // whole stack, would otherwise wait for the next submission. Waking a
  // worker that runs is harmless. Call on the loop.
  void watch_backlog(BacklogReader reader);

  int active_count(const std::string& queue) const;
  bool stop_pending(const std::string& queue) const { return delayed_stops_.contains(queue); }
  // A host call to start the queue's worker is out and its answer not back.
  bool wakeup_pending(const std::string& queue) const { return wakeups_.contains(queue); }
  std::size_t monitor_count() const { return monitors_.size(); }

 private:
  struct Monitor;
  void schedule_worker_wakeup(const std::string& queue);
  void start_delayed_stop(const std::string& queue);
  void cancel_delayed_stop(const std::string& queue);
  void start_monitor(const std::string& task_id);
  void poll_monitor(const std::shared_ptr<Monitor>& monitor);
  void end_monitor(const std::shared_ptr<Monitor>& monitor);
  void sweep_backlog();

  boost::asio::io_context& loop_;
  boost::asio::thread_pool& pool_;
  HostAction host_;
  StateReader reader_;
  Timing timing_;
  // Outstanding background work holds this; it finds it expired once the
  // lifecycle is gone and then touches nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  std::map<std::string, int> active_;
  std::map<std::string, std::string> task_queue_;
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;
  std::map<std::string, std::unique_ptr<boost::asio::steady_timer>> delayed_stops_;
  std::set<std::string> wakeups_;
  BacklogReader backlog_;
  std::set<std::string> backlog_seen_;
  std::unique_ptr<boost::asio::steady_timer> backlog_timer_;
};

}  // namespace bexlo::orchestrator
