#pragma once
// The whole native runtime in one process: the private Redis, the worker
// supervisor with its control server, and the orchestrator as a child.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/process.h"
#include "host/native/control_server.h"
#include "host/native/instance_lock.h"
#include "host/native/leftovers.h"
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

  // Starts every piece and waits until the orchestrator is healthy. What an
  // earlier run with the same data folder left running (it was killed
  // outright) is ended first, by the records it kept. On
  // failure (StartError) or when `stop_requested` answers true while waiting
  // (StartInterrupted), what had started is stopped before the throw.
  void start(const std::function<bool()>& stop_requested);
  // Stops the control server, the orchestrator, every worker and Redis, in
  // that order. Safe to call more than once.
  void shut_down();

  bool orchestrator_running();
  // How the orchestrator ended and the end of its log, once it has ended.
  std::string orchestrator_end_report();
  // Once started, Redis and the orchestrator are started again when they
  // die, after a pause that doubles with each death in a row. After
  // max_deaths_in_a_row the runtime gives up: this then says why, and the
  // caller stops the runtime.
  std::optional<std::string> given_up();

  const NativeSettings& settings() const { return settings_; }
  std::chrono::milliseconds health_limit{std::chrono::seconds(180)};
  std::chrono::milliseconds watch_interval{200};
  std::chrono::milliseconds first_restart_pause{500};
  std::chrono::milliseconds longest_restart_pause{8000};
  int max_deaths_in_a_row = 5;
  // A piece that ran this long before it died starts a new row of deaths.
  std::chrono::milliseconds steady_run{std::chrono::seconds(60)};

 private:
  struct Piece {
    const char* name;
    int deaths_in_a_row = 0;
    std::chrono::steady_clock::time_point started;
  };
  void start_pieces(const std::function<bool()>& stop_requested);
  void start_orchestrator();
  void start_watching();
  void stop_watching();
  void watch_loop();
  // A piece was found dead: logs why, waits its pause and says whether to
  // start it again (false: stopping, or too many deaths).
  bool before_restart(Piece& piece, const std::string& why, const std::filesystem::path& log);
  void give_up(const std::string& why);
  bool pause_unless_stopping(std::chrono::milliseconds pause);
  void wait_for_health(const std::function<bool()>& stop_requested);
  std::filesystem::path orchestrator_log() const { return settings_.logs_dir() / "orchestrator.log"; }

  NativeSettings settings_;
  std::optional<InstanceLock> lock_;
  std::unique_ptr<ChildRecords> children_;  // <run>/children, once the lock is held
  // Redis and the orchestrator are started here, whichever thread asks.
  SpawningThread spawner_;
  std::unique_ptr<PrivateRedis> redis_;
  std::unique_ptr<WorkerProcesses> workers_;
  // The model folders the workers were given: the orchestrator's model
  // routes look at the same places.
  std::map<std::string, std::optional<std::string>> model_env_;
  std::unique_ptr<WorkerSupervisor> supervisor_;
  std::unique_ptr<ControlServer> control_;
  process::Child orchestrator_;

  std::mutex pieces_lock_;  // redis_ and orchestrator_ once the watcher runs
  Piece redis_piece_{"the private Redis", 0, {}};
  Piece orchestrator_piece_{"the orchestrator", 0, {}};
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  bool watch_stopping_ = false;
  std::optional<std::string> given_up_;
  std::thread watcher_;
};

// True when nothing listens on 127.0.0.1:<port> (it could be bound just now).
bool loopback_port_free(std::uint16_t port);

}  // namespace bexlo::native
