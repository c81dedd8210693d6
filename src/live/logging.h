#pragma once
// The service's logs: named loggers writing "time [LEVEL] name: message" to
// logs/app.log (rotated at 10 MiB, three backups) and, when it can be
// written, to standard output; and the bounded logs of the child processes.
#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace bexlo::live {

inline constexpr std::uintmax_t kAppLogBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kAppLogBackups = 3;
inline constexpr std::uintmax_t kProcessLogBytes = 20 * 1024 * 1024;

// Creates the folder, installs the sinks for every logger made by logger()
// (also those made before), level info. Console output is kept only when an
// empty write and a flush to standard output succeed. Safe to call again
// (tests): the sinks are replaced.
void setup_logging(const std::filesystem::path& logs_dir);

// The logger of one part of the service: "main", "audio_capture",
// "whisper_server_manager", "pipeline", "llm_cleaner", "llm_server_manager",
// "jobs", "transcript_store", "server", "auth". Before setup_logging it
// writes to standard error.
std::shared_ptr<spdlog::logger> logger(const std::string& name);

// A child process's log file, opened for appending. Before opening: creates
// the parent folders and, when the file has reached max_bytes, moves it to
// "<path>.1" (replacing an older copy). Close it (or let it go) when the
// child has ended. Throws std::system_error when it cannot be opened.
class ProcessLog {
 public:
  ProcessLog() = default;
  ProcessLog(ProcessLog&&) noexcept;
  ProcessLog& operator=(ProcessLog&&) noexcept;
  ~ProcessLog();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for a child's standard output or error
  const std::filesystem::path& path() const { return path_; }
  void close();

 private:
  friend ProcessLog open_bounded_process_log(const std::filesystem::path&, std::uintmax_t);
  int fd_ = -1;
  std::filesystem::path path_;
};

ProcessLog open_bounded_process_log(const std::filesystem::path& path, std::uintmax_t max_bytes = kProcessLogBytes);

}  // namespace bexlo::live
