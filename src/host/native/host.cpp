/*
 * Runs Bexlo as child processes on this machine: a private Redis, the workers and the
 * orchestrator, with a control server inside this process. start() brings the pieces up in order
 * of need and, on any failure, takes down what exists and passes the exception on. Once the
 * orchestrator answers /health, a watcher thread restarts a dead Redis or orchestrator after
 * growing pauses, and gives up after too many deaths in a row. pieces_lock_ covers the watcher's
 * restarts and outside questions about the orchestrator; watch_lock_ covers the stop flag and the
 * reason for giving up.
 */
#include "host/native/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "host/native/process_report.h"
#include "net/client.h"
#include "net/cors.h"

namespace bexlo::native {

namespace {

constexpr auto kHealthPause = std::chrono::milliseconds(200);
constexpr auto kHealthRequestLimit = std::chrono::seconds(2);
constexpr auto kOrchestratorGrace = std::chrono::seconds(10);

std::string with_log_tail(const std::string& message, const std::filesystem::path& log) {
  const std::string tail = log_tail(log);
  if (tail.empty()) return message + " (" + log.string() + " is empty)";
  return message + "; the end of " + log.string() + ":\n" + tail;
}

}  // namespace

// Binds the port and closes it again, so the answer holds only for that moment. Any failed bind
// counts as not free, including a low port this user may not bind.
bool loopback_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell; the orchestrator will report it
  // As a server would bind: SO_REUSEADDR lets old TIME_WAIT connections pass,
  // only a listener counts.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket address wants network byte order: 8001 is 0x1F41 and must be stored as the bytes 1F
  // 41.
  address.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

NativeRuntime::NativeRuntime(NativeSettings settings) : settings_(std::move(settings)) {}

// shut_down() may have run before, after a failed start for one. It tests each piece, so a second
// run finds nothing left to stop.
NativeRuntime::~NativeRuntime() { shut_down(); }

// StartInterrupted passes through here too, so a requested stop cleans up like a failure. The
// rethrow keeps the type, and the caller can tell the two apart.
void NativeRuntime::start(const std::function<bool()>& stop_requested) {
  try {
    start_pieces(stop_requested);
  } catch (...) {
    shut_down();
    throw;
  }
}

// Throws at the first step that fails and leaves the cleaning up to start(). The folders come
// first because the lock file lies in one of them.
void NativeRuntime::start_pieces(const std::function<bool()>& stop_requested) {
  try {
    settings_.create_folders();
  } catch (const std::exception& e) {
    throw StartError(std::string("cannot create the data folders: ") + e.what());
  }

  const auto lock_file = settings_.run_dir() / "bexlo.lock";
  try {
    lock_ = InstanceLock::acquire(lock_file);
  } catch (const std::exception& e) {
    throw StartError(e.what());
  }
  // An exception above means the lock could not be tried; an empty result means another process
  // holds it. The holder's pid may be unknown and is then left out.
  if (!lock_) {
    const std::string pid = InstanceLock::holder(lock_file);
    throw StartError("another Bexlo" + (pid.empty() ? std::string() : " (pid " + pid + ")") +
                     " is already running with the data folder " + settings_.data_dir.string());
  }

  // Ours alone now: whatever an earlier run with this folder left running
  // holds our ports and our Redis files, and goes.
  children_ = std::make_unique<ChildRecords>(settings_.run_dir() / "children");
  for (const std::string& left : children_->end_leftovers()) {
    log::warn("ended {}, left running by an earlier run with this data folder", left);
    std::cerr << "bexlo: ended " << left << ", left running by an earlier run with this data folder\n" << std::flush;
  }

  // Tested only after the leftovers have ended, since an orchestrator from an earlier run would
  // still hold this port.
  if (!loopback_port_free(settings_.orchestrator_port)) {
    throw StartError("port " + std::to_string(settings_.orchestrator_port) +
                     " on 127.0.0.1 is already in use (is another Bexlo running?); choose another with --port "
                     "or BEXLO_ORCHESTRATOR_PORT");
  }
  if (!std::filesystem::exists(settings_.orchestrator_bin)) {
    throw StartError("the orchestrator executable is missing: " + settings_.orchestrator_bin.string() +
                     " (set BEXLO_ORCHESTRATOR_BIN)");
  }

  // The append-only file lives in the data folder, so queued tasks and their
  // records outlive Redis, the orchestrator and the runtime itself.
  redis_ = std::make_unique<PrivateRedis>(settings_.run_dir(), settings_.logs_dir() / "redis.log",
                                          settings_.data_dir / "redis");
  // Redis gets a plain pointer, so children_ must outlive redis_; shut_down() resets them in that
  // order.
  redis_->keep_records(children_.get());
  try {
    // Redis and the orchestrator are started through spawner_ every time, restarts from the
    // watcher thread included.
    spawner_.run([this] { redis_->start(); });
  } catch (const std::exception& e) {
    throw StartError(std::string("the private Redis did not start: ") + e.what());
  }
  if (stop_requested()) throw StartInterrupted();

  WorkerProcessConfig workers;
  workers.bin_dir = settings_.worker_bin_dir;
  workers.log_dir = settings_.logs_dir();
  workers.compose_log_dir = settings_.data_dir;
  workers.records = children_.get();
  // The orchestrator gets the same two URLs in start_orchestrator(), so both sides meet in one
  // Redis.
  workers.env = {{"TASK_BROKER_URL", redis_->url()},
                 {"TASK_RESULT_URL", redis_->url()},
                 {"BEXLO_SHARED_DATA", settings_.shared_data_dir().string()},
                 // The live service answers the pages of this runtime's interface.
                 {"BEXLO_LIVE_INTERFACE_PORT", std::to_string(settings_.orchestrator_port)}};
  // Model folders live under the data folder unless the user points them elsewhere.
  const std::pair<const char*, std::filesystem::path> model_folders[] = {
      {"U2NET_HOME", settings_.models_dir() / "u2net"},
      {"BEXLO_TOOL_MODELS", settings_.models_dir() / "tools"},
      {"HF_HOME", settings_.cache_dir() / "huggingface"},
      {"TORCH_HOME", settings_.cache_dir() / "torch"},
      {"BEXLO_SPEECH_MODELS", settings_.models_dir() / "speech"},
      // whisper.cpp as this build found it in the dependency cache: the
      // programs, and its source folder as the folder each run starts in.
      {"BEXLO_WHISPER_BIN", std::filesystem::path(BEXLO_NATIVE_DEFAULT_WHISPER_ROOT) / "bin"},
      {"BEXLO_WHISPER_DIR", std::filesystem::path(BEXLO_NATIVE_DEFAULT_WHISPER_ROOT) / "source"},
      // The live service: its root (logs, transcripts, whisper.cpp/models)
      // in the data folder, and our recognition server built beside it.
      {"BEXLO_LIVE_ROOT", settings_.data_dir / "live"},
      {"BEXLO_LIVE_WHISPER_SERVER", settings_.worker_bin_dir / "whisper-server"},
  };
  for (const auto& [name, folder] : model_folders) {
    // A name set in our own environment is not added, so a user's HF_HOME is not replaced by the
    // folder under cache_dir().
    if (!settings::env(name)) workers.env[name] = folder.string();
  }
  // Keeps the default folders that the orchestrator is given too. They must be copied before
  // workers is moved from below, and names the user has set are not among them.
  model_env_.clear();
  for (const char* name : {"U2NET_HOME", "BEXLO_TOOL_MODELS", "HF_HOME", "TORCH_HOME", "BEXLO_SPEECH_MODELS",
                           "BEXLO_LIVE_ROOT"}) {
    if (auto it = workers.env.find(name); it != workers.env.end()) model_env_[name] = it->second;
  }
  workers_ = std::make_unique<WorkerProcesses>(std::move(workers));
  // Built on *workers_, as the control server is on *supervisor_, so the three must be destroyed
  // in the opposite order.
  supervisor_ = std::make_unique<WorkerSupervisor>(*workers_);

  // Unlike the orchestrator's port, a busy control port does not end the start, because
  // ControlServer keeps trying to bind it.
  if (!loopback_port_free(settings_.control_port)) {
    log::warn(
        "port {} on 127.0.0.1 is in use: the worker control server waits for it to be free "
        "(choose another with --control-port or BEXLO_CONTROL_PORT)",
        settings_.control_port);
  }
  ControlServerOptions control;
  control.port = settings_.control_port;
  control.cors_origins = net::loopback_origins(settings_.orchestrator_port);
  control_ = std::make_unique<ControlServer>(*supervisor_, control);

  // Comes after the control server, which the orchestrator calls to start and stop workers.
  spawner_.run([this] { start_orchestrator(); });
  wait_for_health(stop_requested);
  // Watching begins only now: until here wait_for_health() reports a dead orchestrator itself, and
  // no restart can get in its way.
  start_watching();
}

// Used for the first start and for restarts. It takes no lock itself, so the watcher must hold
// pieces_lock_ around the call.
void NativeRuntime::start_orchestrator() {
  process::Command command;
  command.argv = {settings_.orchestrator_bin.string()};
  command.env = {
      {"BEXLO_ORCHESTRATOR_ADDRESS", "127.0.0.1"},
      {"BEXLO_ORCHESTRATOR_PORT", std::to_string(settings_.orchestrator_port)},
      {"BEXLO_SHARED_DATA", settings_.shared_data_dir().string()},
      {"BEXLO_FRONTEND_DIR", settings_.frontend_dir.string()},
      {"TASK_BROKER_URL", redis_->url()},
      {"TASK_RESULT_URL", redis_->url()},
      {"BEXLO_PODMAN_HOST_NAME", "127.0.0.1"},
      {"BEXLO_DOCKER_HOST_NAME", "127.0.0.1"},
      {"BEXLO_HOST_CONTROL_PORT", std::to_string(settings_.control_port)},
  };
  for (const auto& [name, value] : model_env_) command.env[name] = value;
  // BEXLO_MAX_UPLOAD_BYTES, BEXLO_WORKER_STOP_DELAY_MS, BEXLO_TASK_POLL_MS and BEXLO_QUEUE_CHECK_MS
  // reach it from our own environment when set.
  command.output = process::Output::LogFile;
  command.log_file = orchestrator_log();
  end_with_parent(command, "TERM");
  // On a restart orchestrator_ still holds the dead child's pid. Its record goes first, since the
  // system may give that number to an unrelated process.
  if (orchestrator_.pid() > 0) children_->remove(orchestrator_.pid());
  try {
    orchestrator_ = process::Child::spawn(command);
  } catch (const std::exception& e) {
    throw StartError("cannot start the orchestrator " + settings_.orchestrator_bin.string() + ": " + e.what());
  }
  children_->add(orchestrator_.pid(), settings_.orchestrator_bin.string());
  orchestrator_piece_.started = std::chrono::steady_clock::now();
  log::info("orchestrator (pid {}) starting on 127.0.0.1:{}", orchestrator_.pid(), settings_.orchestrator_port);
}

// The counts are reset without a lock because the watcher does not run yet. An earlier watcher
// must have been joined, as assigning to a joinable std::thread ends the program.
void NativeRuntime::start_watching() {
  {
    std::lock_guard hold(watch_lock_);
    watch_stopping_ = false;
    given_up_.reset();
  }
  redis_piece_.deaths_in_a_row = 0;
  orchestrator_piece_.deaths_in_a_row = 0;
  redis_piece_.started = std::chrono::steady_clock::now();
  watcher_ = std::thread([this] { watch_loop(); });
}

// The flag is set under the lock so the watcher cannot miss it just before it sleeps. The join
// waits for a restart in progress, and must not be called from the watcher itself.
void NativeRuntime::stop_watching() {
  {
    std::lock_guard hold(watch_lock_);
    watch_stopping_ = true;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

// Returns true when the whole pause has passed and false on a stop, at once if the stop was asked
// for earlier.
bool NativeRuntime::pause_unless_stopping(std::chrono::milliseconds pause) {
  std::unique_lock wait(watch_lock_);
  return !watch_wake_.wait_for(wait, pause, [this] { return watch_stopping_; });
}

std::optional<std::string> NativeRuntime::given_up() {
  std::lock_guard hold(watch_lock_);
  return given_up_;
}

// Only records the reason and ends the watching; the pieces run on until shut_down(). No wake-up
// is needed, since the watcher itself calls this.
void NativeRuntime::give_up(const std::string& why) {
  log::error("{}", why);
  std::cerr << "bexlo: " << why << "\n" << std::flush;
  std::lock_guard hold(watch_lock_);
  given_up_ = why;
  watch_stopping_ = true;
}

// True means restart now; false means given up, or asked to stop during the pause. A run of at
// least steady_run clears the count, so the death after it is number 1 again.
bool NativeRuntime::before_restart(Piece& piece, const std::string& why, const std::filesystem::path& log) {
  const auto now = std::chrono::steady_clock::now();
  if (now - piece.started >= steady_run) piece.deaths_in_a_row = 0;
  piece.deaths_in_a_row += 1;
  // With a limit of 5, deaths 1 to 4 are followed by a restart and the fifth gives up.
  if (piece.deaths_in_a_row >= max_deaths_in_a_row) {
    give_up(with_log_tail(std::string(piece.name) + " died " + std::to_string(piece.deaths_in_a_row) +
                              " times in a row, last: " + why + "; stopping Bexlo",
                          log));
    return false;
  }
  auto pause = first_restart_pause;
  // The first death waits first_restart_pause, and each further one doubles it. With 500 ms and a
  // longest pause of 3000 ms, the fourth death gives 500, 1000, 2000, 4000, cut to 3000. Stopping
  // at the longest pause also keeps the doubling from overflowing.
  for (int i = 1; i < piece.deaths_in_a_row && pause < longest_restart_pause; ++i) pause *= 2;
  pause = std::min(pause, longest_restart_pause);
  const std::string message = std::string(piece.name) + " died (" + why + "); starting it again in " +
                              std::to_string(pause.count()) + " ms (death " + std::to_string(piece.deaths_in_a_row) +
                              " of at most " + std::to_string(max_deaths_in_a_row - 1) + " in a row)";
  // The log's end only in the host log: the terminal gets the one line.
  log::error("{}", with_log_tail(message, log));
  std::cerr << "bexlo: " << message << "\n" << std::flush;
  return pause_unless_stopping(pause);
}

void NativeRuntime::watch_loop() {
  while (pause_unless_stopping(watch_interval)) {
    // Redis first: an orchestrator started again needs its broker.
    bool redis_dead = false;
    std::string why;
    {
      std::lock_guard hold(pieces_lock_);
      if (redis_ && !redis_->running()) {
        redis_dead = true;
        why = redis_->end_report();
      }
    }
    if (redis_dead) {
      // The pause runs without pieces_lock_, so questions about the orchestrator are not held up
      // by it. No piece is destroyed meanwhile, because shut_down() joins this thread first.
      if (!before_restart(redis_piece_, why, settings_.logs_dir() / "redis.log")) return;
      std::lock_guard hold(pieces_lock_);
      // Set before the try, so that a failed restart is not later mistaken for a steady run that
      // clears the count.
      redis_piece_.started = std::chrono::steady_clock::now();
      try {
        spawner_.run([this] { redis_->restart(); });
      } catch (const std::exception& e) {
        log::error("the private Redis did not start again: {}", e.what());
      }
      // Starts a new round, so the orchestrator is looked at only when Redis is found running. A
      // Redis that is still dead counts as another death.
      continue;
    }
    bool orchestrator_dead = false;
    {
      std::lock_guard hold(pieces_lock_);
      if (orchestrator_.pid() > 0 && !orchestrator_.running()) {
        orchestrator_dead = true;
        why = describe_end(orchestrator_.wait());
      }
    }
    if (orchestrator_dead) {
      if (!before_restart(orchestrator_piece_, why, orchestrator_log())) return;
      std::lock_guard hold(pieces_lock_);
      try {
        spawner_.run([this] { start_orchestrator(); });
      } catch (const std::exception& e) {
        // A failed spawn leaves the dead child in place, so the next round counts a further death.
        // The new time keeps that from looking like a steady run.
        orchestrator_piece_.started = std::chrono::steady_clock::now();
        log::error("{}", e.what());
      }
    }
  }
}

// Each round looks for a stop and for a dead process before it asks, so a crash is reported at
// once with its log and not after health_limit. The deadline is tested after the request, so there
// is at least one try.
void NativeRuntime::wait_for_health(const std::function<bool()>& stop_requested) {
  const auto deadline = std::chrono::steady_clock::now() + health_limit;
  net::ClientRequest request;
  request.port = settings_.orchestrator_port;
  request.target = "/health";
  request.timeout = kHealthRequestLimit;
  for (;;) {
    if (stop_requested()) throw StartInterrupted();
    if (!orchestrator_.running()) {
      throw StartError(with_log_tail("the orchestrator ended at start (" + describe_end(orchestrator_.wait()) + ")",
                                     orchestrator_log()));
    }
    try {
      if (net::http_request(request).status == 200) return;
    } catch (const net::ClientError&) {
      // Not listening yet.
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw StartError(with_log_tail("the orchestrator did not answer GET /health with 200 within " +
                                         std::to_string(health_limit.count() / 1000) + " s",
                                     orchestrator_log()));
    }
    std::this_thread::sleep_for(kHealthPause);
  }
}

// The lock is needed because the watcher may be replacing orchestrator_; the call can therefore
// wait for a restart to finish.
bool NativeRuntime::orchestrator_running() {
  std::lock_guard hold(pieces_lock_);
  return orchestrator_.pid() > 0 && orchestrator_.running();
}

// Empty when the orchestrator was never started or is running, which includes running again after
// a restart.
std::string NativeRuntime::orchestrator_end_report() {
  std::lock_guard hold(pieces_lock_);
  if (orchestrator_.pid() <= 0 || orchestrator_.running()) return "";
  return with_log_tail("the orchestrator ended (" + describe_end(orchestrator_.wait()) + ")", orchestrator_log());
}

// The watcher goes first, or it would take the stopped orchestrator for a death and start it
// again. Then the control server stops, so no new worker requests come in, and Redis stops last
// because the others use it as their broker.
void NativeRuntime::shut_down() {
  stop_watching();
  if (control_) control_->stop();
  if (orchestrator_.pid() > 0) {
    if (orchestrator_.running()) {
      process::Result ended = orchestrator_.stop(kOrchestratorGrace);
      log::info("orchestrator stopped: {}", describe_end(ended));
    }
    if (children_) children_->remove(orchestrator_.pid());
    // The empty Child makes the pid test fail on a second call.
    orchestrator_ = process::Child();
  }
  if (supervisor_) supervisor_->shut_down();
  if (redis_) redis_->stop();
  // Each object may refer to the ones reset after it. The instance lock goes last, so another
  // Bexlo can take the data folder only when everything here has ended.
  control_.reset();
  supervisor_.reset();
  workers_.reset();
  redis_.reset();
  children_.reset();
  lock_.reset();
}

}  // namespace bexlo::native
