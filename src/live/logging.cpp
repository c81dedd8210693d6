#include "live/logging.h"

#include <fcntl.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace bexlo::live {

namespace {

// Level names as the service's log readers know them.
class LevelName : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = "INFO";
        break;
      case spdlog::level::warn:
        name = "WARNING";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      case spdlog::level::critical:
        name = "CRITICAL";
        break;
      default:
        name = "NOTSET";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> line_format() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  return formatter;
}

// Every logger writes to this one sink; setup_logging swaps what is behind it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    dist->add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    dist->set_formatter(line_format());
    return dist;
  }();
  return sink;
}

std::mutex logger_lock;

bool stdout_usable() {
  if (std::fwrite("", 1, 0, stdout) != 0) return false;
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

void setup_logging(const std::filesystem::path& logs_dir) {
  std::filesystem::create_directories(logs_dir);
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>((logs_dir / "app.log").string(), kAppLogBytes,
                                                                         kAppLogBackups));
  if (stdout_usable()) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto sink = shared_sink();
  sink->set_sinks(std::move(sinks));
  sink->set_formatter(line_format());
  sink->set_level(spdlog::level::info);
}

std::shared_ptr<spdlog::logger> logger(const std::string& name) {
  std::lock_guard hold(logger_lock);
  if (auto existing = spdlog::get(name)) return existing;
  auto made = std::make_shared<spdlog::logger>(name, shared_sink());
  made->set_level(spdlog::level::info);
  made->flush_on(spdlog::level::info);
  spdlog::register_logger(made);
  return made;
}

ProcessLog::ProcessLog(ProcessLog&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

ProcessLog& ProcessLog::operator=(ProcessLog&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ProcessLog::~ProcessLog() { close(); }

void ProcessLog::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ProcessLog open_bounded_process_log(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size >= max_bytes) {
    std::filesystem::path older = path;
    older += ".1";
    std::filesystem::remove(older, ec);
    std::filesystem::rename(path, older);
  }
  // The children write bytes; the log is read as UTF-8 with replacement.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  ProcessLog log;
  log.fd_ = fd;
  log.path_ = path;
  return log;
}

}  // namespace bexlo::live
