#pragma once
// Both sides of the task queue: sending tasks and reading their state
// (the orchestrator), taking tasks and recording their outcome (workers).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "queue/protocol.h"
#include "queue/redis.h"

namespace bexlo::queue {

// Connections for several threads at once: each call borrows one, so
// callers on a thread pool never queue behind a single socket.
class ConnectionPool {
 public:
  ConnectionPool(RedisAddress address, RetryPolicy policy) : address_(std::move(address)), policy_(policy) {}
  Reply command(const std::vector<std::string>& argv);
  // For commands that must not run twice: the borrowed connection is first
  // checked (and re-made) with a PING, which may be repeated freely, and the
  // command itself is sent once. A reply lost to a broken connection throws
  // RedisUnavailable although the server may have run the command.
  Reply command_once(const std::vector<std::string>& argv);

 private:
  std::unique_ptr<RedisConnection> borrow();
  void give_back(std::unique_ptr<RedisConnection> connection);

  RedisAddress address_;
  RetryPolicy policy_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
};

// Sends tasks to named queues. Safe to share between threads.
class TaskSender {
 public:
  TaskSender(RedisAddress broker, RetryPolicy policy);
  // Returns the new task's id (a version-4 UUID). Throws RedisUnavailable
  // when the broker cannot be reached within the policy's limit, or when
  // the connection broke while the push was under way: the push is never
  // sent a second time, so a task is queued at most once.
  std::string send(const std::string& task, Json args, Json kwargs, const std::string& queue);
  // Those of `queues` that hold tasks waiting or running, in one call; on
  // the way, tasks of workers whose heartbeat has expired go back to their
  // queue (the queue check is one of their rescuers).
  std::vector<std::string> queues_with_work(const std::vector<std::string>& queues);

 private:
  ConnectionPool connections_;
};

// The per-task state records. Safe to share between threads.
class ResultStore {
 public:
  ResultStore(RedisAddress store, RetryPolicy policy);
  // An id the store does not hold (never sent, or expired) reads as PENDING.
  TaskStatus get(const std::string& task_id);
  // A task's record is written once it has ended: a later write (a second
  // finisher, a late progress step) leaves it as it is and returns false.
  bool put(const std::string& task_id, const TaskStatus& status);

  bool set_progress(const std::string& task_id, const std::string& step);
  // A PROGRESS state with the info object as given (its "step" is what a job card shows).
  bool set_progress_info(const std::string& task_id, Json info);
  bool set_success(const std::string& task_id, Json result);
  bool set_failure(const std::string& task_id, const std::string& message);

 private:
  ConnectionPool connections_;
};

struct ConsumerOptions {
  // How long the worker counts as alive after its last beat; it beats three
  // times within it. The expiry is kept by Redis, so the worker's own clock
  // plays no part.
  std::chrono::milliseconds heartbeat{5000};
  // How long a dead worker's running list is still watched for a move the
  // server was blocked on when the worker vanished (longer than Redis takes
  // to notice a peer that went silent).
  std::chrono::milliseconds grace{15 * 60 * 1000};
  std::string worker_id;  // empty: a fresh new_worker_id()

  // BEXLO_WORKER_HEARTBEAT_MS when set (at least 300), else the default.
  static ConsumerOptions from_environment();
};

// Runs the rescue on `send`'s connection for `queues`: tasks of dead workers
// go back to their queues. Returns, per queue, {put back, has work}.
std::vector<std::pair<int, bool>> rescue_dead_workers(const std::function<Reply(const std::vector<std::string>&)>& send,
                                                      const std::vector<std::string>& queues,
                                                      std::chrono::milliseconds grace);

// A worker's side of one queue. Any number of workers, on any machines, may
// serve a queue: each takes into a running list of its own and keeps a
// heartbeat key beside it; whoever finds a heartbeat expired (a starting
// worker, the orchestrator's queue check) puts that worker's tasks back.
class TaskConsumer {
 public:
  TaskConsumer(RedisAddress broker, std::string queue, ResultStore& results,
               ConsumerOptions options = ConsumerOptions::from_environment());
  ~TaskConsumer();
  TaskConsumer(const TaskConsumer&) = delete;
  TaskConsumer& operator=(const TaskConsumer&) = delete;

  // Registers this worker (its first beat) and puts back the tasks of dead
  // workers of the queue at its head. Returns how many were put back.
  int recover_interrupted();

  // Waits up to `block` for the next message and moves it to this worker's
  // running list. Returns the raw message text, which may not even be JSON.
  // A task that has already ended is released, and one that took down
  // kMaxWorkerDeaths workers is given up, instead of being returned (both
  // then read as nothing taken). When the connection breaks during the
  // wait, the reply (and a task the server had already moved) may be lost:
  // the running list, which then holds nothing being run, is put back
  // before waiting again.
  std::optional<std::string> take(std::chrono::milliseconds block);

  // Forgets a taken message once its outcome is recorded.
  void release(const std::string& raw);

  const std::string& queue() const { return queue_; }
  const std::string& worker_id() const { return options_.worker_id; }

  // Called for each task given up because it took down too many workers,
  // before its failure is recorded: whatever the dead workers left of it
  // (half-written outputs) is the worker's to clear away. An exception from
  // it is logged and dropped.
  void on_abandoned(std::function<void(const TaskMessage&)> handler) { on_abandoned_ = std::move(handler); }

 private:
  void start_heartbeat();
  void beat(RedisConnection& connection);
  // True when the message was dealt with here (ended already, or given up).
  bool settled_on_take(const std::string& raw);

  std::string queue_;
  ResultStore& results_;
  ConsumerOptions options_;
  RedisConnection connection_;
  bool reply_lost_ = false;
  std::chrono::steady_clock::time_point last_rescue_{};
  std::function<void(const TaskMessage&)> on_abandoned_;

  std::thread beating_;
  std::mutex beat_mutex_;
  std::condition_variable beat_wake_;
  bool stopping_ = false;
};

}  // namespace bexlo::queue
