#include "testkit/worker_process.h"

#include <stdexcept>
#include <thread>

#include "testkit/temp_dir.h"

namespace bexlo::testkit {

WorkerProcess::WorkerProcess(const std::filesystem::path& executable,
                             std::map<std::string, std::optional<std::string>> env,
                             const std::filesystem::path& log_file)
    : log_file_(log_file) {
  process::Command command;
  command.argv = {executable.string()};
  command.env = std::move(env);
  command.output = process::Output::LogFile;
  command.log_file = log_file;
  child_ = process::Child::spawn(command);
}

process::Result WorkerProcess::wait_for_exit(std::chrono::milliseconds limit) {
  auto result = child_.wait_for(limit);
  if (!result) throw std::runtime_error("worker still running after " + std::to_string(limit.count()) + " ms");
  return *result;
}

std::string WorkerProcess::log() const {
  std::error_code ec;
  if (!std::filesystem::exists(log_file_, ec)) return "";
  return read_file(log_file_);
}

bool WorkerProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::filesystem::path worker_executable(const std::string& name) {
  return std::filesystem::path(BEXLO_WORKER_BIN_DIR) / name;
}

}  // namespace bexlo::testkit
