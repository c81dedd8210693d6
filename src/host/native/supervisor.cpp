#include "host/native/supervisor.h"

#include "host/worker_names.h"

namespace bexlo::native {

namespace {

WorkerOutcome unknown_worker(const std::string& name) { return {"", "bilinmeyen worker: " + name}; }

}  // namespace

WorkerOutcome WorkerSupervisor::start_worker(const std::string& name) {
  if (!host::is_allowed_worker(name)) return unknown_worker(name);
  std::lock_guard hold(lock_);
  if (closed_) return {"", "the runtime is shutting down"};
  return runner_.start(name);
}

WorkerOutcome WorkerSupervisor::stop_worker(const std::string& name) {
  if (!host::is_allowed_worker(name)) return unknown_worker(name);
  std::lock_guard hold(lock_);
  return runner_.stop(name);
}

void WorkerSupervisor::shut_down() {
  std::lock_guard hold(lock_);
  closed_ = true;
  runner_.stop_all();
}

}  // namespace bexlo::native
