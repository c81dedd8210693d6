#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/process.h"

namespace bexlo::testkit {

// A worker executable started the way the runtime starts it, its output
// going to a log file the test can read.
class WorkerProcess {
 public:
  WorkerProcess(const std::filesystem::path& executable, std::map<std::string, std::optional<std::string>> env,
                const std::filesystem::path& log_file);

  bool running() { return child_.running(); }
  void kill() { child_.kill(); }
  process::Result wait_for_exit(std::chrono::milliseconds limit);
  std::string log() const;
  // Waits until the log holds `text`; false when it does not within `limit`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const;
  int pid() const { return child_.pid(); }

 private:
  std::filesystem::path log_file_;
  process::Child child_;
};

std::filesystem::path worker_executable(const std::string& name);

}  // namespace bexlo::testkit
