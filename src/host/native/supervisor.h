#pragma once
// Starting and stopping workers on request. The supervisor checks the name
// against the allowed list and holds one lock across every start and stop of
// any worker, so two operations never overlap; the runner below it does the
// actual work and is only ever called with that lock held.
#include <mutex>
#include <optional>
#include <string>

namespace bexlo::native {

struct WorkerOutcome {
  std::string output;                // what the operation did, as a transcript
  std::optional<std::string> error;  // why it failed; none on success

  bool ok() const { return !error.has_value(); }
};

class WorkerRunner {
 public:
  virtual ~WorkerRunner() = default;
  // Running already counts as success, as does stopping a worker that is not running.
  virtual WorkerOutcome start(const std::string& name) = 0;
  virtual WorkerOutcome stop(const std::string& name) = 0;
  virtual void stop_all() = 0;
};

class WorkerSupervisor {
 public:
  explicit WorkerSupervisor(WorkerRunner& runner) : runner_(runner) {}
  WorkerSupervisor(const WorkerSupervisor&) = delete;
  WorkerSupervisor& operator=(const WorkerSupervisor&) = delete;

  WorkerOutcome start_worker(const std::string& name);
  WorkerOutcome stop_worker(const std::string& name);
  // Stops every worker and refuses starts from then on, so that a request
  // arriving during shutdown cannot leave a worker behind.
  void shut_down();

 private:
  WorkerRunner& runner_;
  std::mutex lock_;
  bool closed_ = false;
};

}  // namespace bexlo::native
