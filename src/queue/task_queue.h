#pragma once
// Both sides of the task queue: sending tasks and reading their state
// (the orchestrator), taking tasks and recording their outcome (workers).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // Those of `queues` that hold tasks waiting or left running, in one call.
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
  void put(const std::string& task_id, const TaskStatus& status);

  void set_progress(const std::string& task_id, const std::string& step);
  // A PROGRESS state with the info object as given (its "step" is what a job card shows).
  void set_progress_info(const std::string& task_id, Json info);
  void set_success(const std::string& task_id, Json result);
  void set_failure(const std::string& task_id, const std::string& message);

 private:
  ConnectionPool connections_;
};

// A worker's side of one queue. Assumes one worker per queue at a time,
// which the stack guarantees: at start the worker puts back what a dead
// predecessor was running.
class TaskConsumer {
 public:
  TaskConsumer(RedisAddress broker, std::string queue, ResultStore& results);

  // Puts tasks left running by a dead worker back at the head of the queue,
  // or fails them once they have taken down kMaxWorkerDeaths workers.
  // Returns how many were put back.
  int recover_interrupted() { return put_back_running(true); }

  // Waits up to `block` for the next message and moves it to the running
  // list. Returns the raw message text, which may not even be JSON. When the
  // connection breaks during the wait, the reply (and a task the server had
  // already moved) may be lost: the running list, which then holds nothing
  // of ours, is put back before waiting again.
  std::optional<std::string> take(std::chrono::milliseconds block);

  // Forgets a taken message once its outcome is recorded.
  void release(const std::string& raw);

  const std::string& queue() const { return queue_; }

  // Called for each task given up because it took down too many workers,
  // before its failure is recorded: whatever the dead workers left of it
  // (half-written outputs) is the worker's to clear away. An exception from
  // it is logged and dropped.
  void on_abandoned(std::function<void(const TaskMessage&)> handler) { on_abandoned_ = std::move(handler); }

 private:
  // Puts back what the running list holds; a worker's death counts against
  // each task only when `a_worker_died`.
  int put_back_running(bool a_worker_died);

  std::string queue_;
  ResultStore& results_;
  RedisConnection connection_;
  bool reply_lost_ = false;
  std::function<void(const TaskMessage&)> on_abandoned_;
};

}  // namespace bexlo::queue
