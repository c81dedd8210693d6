#include "host/native/worker_processes.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "host/native/process_report.h"

namespace bexlo::native {

namespace {

// What the container runtime's image sets for every worker.
constexpr const char* kDefaultIdleTimeoutSeconds = "60";
constexpr const char* kDefaultCpuThreads = "4";
constexpr const char* kLiveWorker = "worker-live-transcription";

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string grace_text(std::chrono::milliseconds grace) {
  if (grace.count() % 1000 == 0) return std::to_string(grace.count() / 1000) + " s";
  return std::to_string(grace.count()) + " ms";
}

}  // namespace

WorkerProcesses::WorkerProcesses(WorkerProcessConfig config) : config_(std::move(config)) {
  reaper_ = std::thread([this] { reap_loop(); });
}

WorkerProcesses::~WorkerProcesses() {
  {
    std::lock_guard hold(reaper_lock_);
    reaper_stopping_ = true;
  }
  reaper_wake_.notify_all();
  reaper_.join();
  try {
    stop_all();
  } catch (const std::exception& e) {
    log::error("stopping the workers failed: {}", e.what());
  }
}

std::filesystem::path WorkerProcesses::compose_log(const std::string& name) const {
  return config_.compose_log_dir / ("worker-" + name + "-compose.log");
}

std::optional<std::string> WorkerProcesses::reap(const std::string& name) {
  auto found = children_.find(name);
  if (found == children_.end() || found->second.running()) {
    auto seen = ended_.find(name);
    if (seen == ended_.end()) return std::nullopt;
    std::string how = std::move(seen->second);
    ended_.erase(seen);
    return how;
  }
  std::string how = describe_end(found->second.wait());
  forget(found->second);
  children_.erase(found);
  ended_.erase(name);
  return how;
}

void WorkerProcesses::reap_loop() {
  // A worker that ends by itself (idle, crash, killed) is waited for here
  // rather than at the next start, so it does not linger as a zombie.
  std::unique_lock wait(reaper_lock_);
  while (!reaper_wake_.wait_for(wait, config_.reap_interval, [this] { return reaper_stopping_; })) {
    std::lock_guard hold(children_lock_);
    for (auto it = children_.begin(); it != children_.end();) {
      if (it->second.running()) {
        ++it;
        continue;
      }
      std::string how = describe_end(it->second.wait());
      log::info("{} (pid {}) ended: {}", it->first, it->second.pid(), how);
      forget(it->second);
      ended_[it->first] = std::move(how);
      it = children_.erase(it);
    }
  }
}

WorkerCommandLine worker_command_line(const std::filesystem::path& bin_dir, const std::string& name) {
  if (name == kLiveWorker) return {bin_dir / "bexlo-live", {"--port", "8189"}};
  return {bin_dir / name, {}};
}

WorkerOutcome WorkerProcesses::start(const std::string& name) {
  std::lock_guard hold(children_lock_);
  WorkerOutcome outcome;
  outcome.output = "start " + name + "\n";
  if (auto ended = reap(name)) outcome.output += "the previous " + name + " had ended: " + *ended + "\n";
  if (auto running = children_.find(name); running != children_.end()) {
    outcome.output += name + " is already running, pid " + std::to_string(running->second.pid()) + "\n";
    record(name, outcome);
    return outcome;
  }

  const WorkerCommandLine line = worker_command_line(config_.bin_dir, name);
  const std::filesystem::path& executable = line.executable;
  if (!is_executable_file(executable)) {
    outcome.error = "worker executable not found: " + executable.string();
    record(name, outcome);
    return outcome;
  }

  process::Command command;
  command.argv = {executable.string()};
  command.argv.insert(command.argv.end(), line.arguments.begin(), line.arguments.end());
  command.env = config_.env;
  if (!settings::env("WORKER_IDLE_TIMEOUT")) command.env["WORKER_IDLE_TIMEOUT"] = kDefaultIdleTimeoutSeconds;
  if (!settings::env("BEXLO_CPU_THREADS")) command.env["BEXLO_CPU_THREADS"] = kDefaultCpuThreads;
  command.env["BEXLO_WORKER_CODE"] = config_.bin_dir.string();
  command.output = process::Output::LogFile;
  command.log_file = config_.log_dir / (name + ".log");
  outcome.output += "running " + executable.string() + ", output appended to " + command.log_file.string() + "\n";
  // A worker never outlives this process, even one killed outright.
  end_with_parent(command, "TERM");
  try {
    process::Child child;
    spawner_.run([&] { child = process::Child::spawn(command); });
    if (config_.records) config_.records->add(child.pid(), executable.string());
    outcome.output += "started " + name + ", pid " + std::to_string(child.pid()) + "\n";
    log::info("started {} (pid {})", name, child.pid());
    children_.emplace(name, std::move(child));
  } catch (const std::exception& e) {
    outcome.error = "cannot start " + executable.string() + ": " + e.what();
  }
  record(name, outcome);
  return outcome;
}

WorkerOutcome WorkerProcesses::stop_child(const std::string& name, process::Child& child) {
  WorkerOutcome outcome;
  outcome.output = "stop " + name + "\n";
  const int pid = child.pid();
  outcome.output += "sending SIGTERM to pid " + std::to_string(pid) + " and its process group, SIGKILL after " +
                    grace_text(config_.stop_grace) + "\n";
  try {
    process::Result ended = child.stop(config_.stop_grace);
    outcome.output += name + " ended: " + describe_end(ended) + "\n";
    log::info("stopped {} (pid {}): {}", name, pid, describe_end(ended));
  } catch (const std::exception& e) {
    outcome.error = "cannot stop pid " + std::to_string(pid) + ": " + e.what();
  }
  return outcome;
}

bool WorkerProcesses::finish_then_stop(const std::string& name, process::Child& child, WorkerOutcome& outcome) {
  const int pid = child.pid();
  outcome.output += "sending SIGTERM to pid " + std::to_string(pid) + ": it ends once its current task is done\n";
  // The worker alone: what it runs for a task has a process group of its
  // own and must not be cut off either.
  if (::kill(pid, SIGTERM) != 0 && errno != ESRCH) {
    outcome.error = "cannot stop pid " + std::to_string(pid) + ": " + std::strerror(errno);
    return false;
  }
  try {
    if (std::optional<process::Result> ended = child.wait_for(config_.stop_grace)) {
      outcome.output += name + " ended: " + describe_end(*ended) + "\n";
      log::info("stopped {} (pid {}): {}", name, pid, describe_end(*ended));
      return true;
    }
  } catch (const std::exception& e) {
    outcome.error = "cannot stop pid " + std::to_string(pid) + ": " + e.what();
    return false;
  }
  // Never killed for it: the reaper collects it once its task is recorded.
  outcome.output += name + " is finishing its current task and ends after it\n";
  log::info("{} (pid {}) finishes its current task before it ends", name, pid);
  return false;
}

WorkerOutcome WorkerProcesses::stop(const std::string& name) {
  std::lock_guard hold(children_lock_);
  std::optional<std::string> ended = reap(name);
  auto running = children_.find(name);
  if (running == children_.end()) {
    WorkerOutcome outcome;
    outcome.output = "stop " + name + "\n";
    if (ended) outcome.output += name + " had ended: " + *ended + "\n";
    outcome.output += name + " is not running\n";
    record(name, outcome);
    return outcome;
  }
  // The live service has no tasks to finish; task workers end after theirs.
  if (name == kLiveWorker) {
    WorkerOutcome outcome = stop_child(name, running->second);
    if (outcome.ok()) {
      forget(running->second);
      children_.erase(running);
    }
    record(name, outcome);
    return outcome;
  }
  WorkerOutcome outcome;
  outcome.output = "stop " + name + "\n";
  if (finish_then_stop(name, running->second, outcome)) {
    forget(running->second);
    children_.erase(running);
  }
  record(name, outcome);
  return outcome;
}

void WorkerProcesses::stop_all() {
  std::lock_guard hold(children_lock_);
  std::vector<std::string> names;
  for (auto& [name, child] : children_) names.push_back(name);
  for (const auto& name : names) reap(name);
  if (children_.empty()) return;

  // In parallel, so that shutting down takes one grace period, not one per worker.
  std::vector<std::thread> stoppers;
  for (auto& [name, child] : children_) {
    stoppers.emplace_back([this, &name, &child] { record(name, stop_child(name, child)); });
  }
  for (auto& stopper : stoppers) stopper.join();
  for (auto& [name, child] : children_) forget(child);
  children_.clear();
}

std::optional<int> WorkerProcesses::running_pid(const std::string& name) {
  std::lock_guard hold(children_lock_);
  auto found = children_.find(name);
  if (found == children_.end() || !found->second.running()) return std::nullopt;
  return found->second.pid();
}

std::vector<std::string> WorkerProcesses::running_names() {
  std::lock_guard hold(children_lock_);
  std::vector<std::string> names;
  for (auto& [name, child] : children_)
    if (child.running()) names.push_back(name);
  return names;
}

void WorkerProcesses::forget(const process::Child& child) const {
  if (config_.records && child.pid() > 0) config_.records->remove(child.pid());
}

void WorkerProcesses::record(const std::string& name, const WorkerOutcome& outcome) const {
  std::ofstream out(compose_log(name), std::ios::binary | std::ios::trunc);
  out << outcome.output;
  if (outcome.error) out << "failed: " << *outcome.error << "\n";
  if (!out) log::warn("cannot write {}", compose_log(name).string());
}

}  // namespace bexlo::native
