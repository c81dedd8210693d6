#pragma once
// The whole native runtime in one process: the private Redis, the worker
// supervisor with its control server, and the orchestrator as a child.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/process.h"
#include "host/native/control_server.h"
#include "host/native/instance_lock.h"
#include "host/native/private_redis.h"
#include "host/native/settings.h"
#include "host/native/supervisor.h"
#include "host/native/worker_processes.h"

namespace bexlo::native {

// A piece could not start; the message says which and why.
struct StartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A stop was asked for while starting.
struct StartInterrupted : std::runtime_error {
  StartInterrupted() : std::runtime_error("interrupted while starting") {}
};

class NativeRuntime {
 public:
  explicit NativeRuntime(NativeSettings settings);
  ~NativeRuntime();  // shut_down()
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;

  // Starts every piece and waits until the orchestrator is healthy. On
  // failure (StartError) or when `stop_requested` answers true while waiting
  // (StartInterrupted), what had started is stopped before the throw.
  void start(const std::function<bool()>& stop_requested);
  // Stops the control server, the orchestrator, every worker and Redis, in
  // that order. Safe to call more than once.
  void shut_down();

  bool orchestrator_running();
  // How the orchestrator ended and the end of its log, once it has ended.
  std::string orchestrator_end_report();

  const NativeSettings& settings() const { return settings_; }
  std::chrono::milliseconds health_limit{std::chrono::seconds(180)};

 private:
  void start_pieces(const std::function<bool()>& stop_requested);
  void start_orchestrator();
  void wait_for_health(const std::function<bool()>& stop_requested);
  std::filesystem::path orchestrator_log() const { return settings_.logs_dir() / "orchestrator.log"; }

  NativeSettings settings_;
  std::optional<InstanceLock> lock_;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<WorkerProcesses> workers_;
  std::unique_ptr<WorkerSupervisor> supervisor_;
  std::unique_ptr<ControlServer> control_;
  process::Child orchestrator_;
};

// True when nothing listens on 127.0.0.1:<port> (it could be bound just now).
bool loopback_port_free(std::uint16_t port);

}  // namespace bexlo::native
