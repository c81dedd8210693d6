#pragma once
// Workers as child processes of this machine, each in its own process group
// with its output appended to <logs>/<name>.log. Every start and stop also
// rewrites worker-<name>-compose.log in the data folder with its complete
// transcript, the same file the container runtime keeps.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "host/native/leftovers.h"
#include "host/native/supervisor.h"

namespace bexlo::native {

struct WorkerProcessConfig {
  std::filesystem::path bin_dir;          // <bin dir>/<name> is the worker's executable
  std::filesystem::path log_dir;          // <name>.log
  std::filesystem::path compose_log_dir;  // worker-<name>-compose.log
  // Broker, result store and shared data; the idle time-out, the thread
  // count and the code folder are added here.
  std::map<std::string, std::optional<std::string>> env;
  // A stop asks a task worker to end after its current task and waits this
  // long for it, never killing it; at shutdown, SIGTERM then SIGKILL after it.
  std::chrono::milliseconds stop_grace{10'000};
  // How often ended workers are reaped, so none stays a zombie.
  std::chrono::milliseconds reap_interval{500};
  // Where each running worker is recorded for the next start, should this
  // process be killed (see leftovers.h); none when unset. Not owned.
  ChildRecords* records = nullptr;
};

// The program a worker name runs: <bin dir>/<name>, except the live
// transcription service, which is bexlo-live on its fixed port 8189.
struct WorkerCommandLine {
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};
WorkerCommandLine worker_command_line(const std::filesystem::path& bin_dir, const std::string& name);

class WorkerProcesses : public WorkerRunner {
 public:
  explicit WorkerProcesses(WorkerProcessConfig config);
  ~WorkerProcesses() override;  // stops what still runs

  WorkerOutcome start(const std::string& name) override;
  // A task worker gets SIGTERM and ends once its current task is recorded;
  // one still busy after the grace is left to finish (success all the same).
  WorkerOutcome stop(const std::string& name) override;
  void stop_all() override;  // all at once, each with the full grace

  // The pid of the worker while it runs.
  std::optional<int> running_pid(const std::string& name);
  // Names of the workers that run now.
  std::vector<std::string> running_names();
  std::filesystem::path compose_log(const std::string& name) const;

 private:
  // Drops the entry of a worker that has ended and tells how it ended
  // (once: also when the reaper saw it end first).
  std::optional<std::string> reap(const std::string& name);
  void reap_loop();
  WorkerOutcome stop_child(const std::string& name, process::Child& child);
  // True when the worker ended within the grace.
  bool finish_then_stop(const std::string& name, process::Child& child, WorkerOutcome& outcome);
  void record(const std::string& name, const WorkerOutcome& outcome) const;
  void forget(const process::Child& child) const;  // drops its record

  WorkerProcessConfig config_;
  // Workers are started from here, not from the (short-lived) thread that
  // asked: their parent-death signal follows the thread that started them.
  SpawningThread spawner_;
  std::mutex children_lock_;  // against running_pid() from other threads
  std::map<std::string, process::Child> children_;
  std::map<std::string, std::string> ended_;  // how a reaped worker ended, until reported

  std::mutex reaper_lock_;
  std::condition_variable reaper_wake_;
  bool reaper_stopping_ = false;
  std::thread reaper_;
};

}  // namespace bexlo::native
