#include "host/native/private_redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "host/native/process_report.h"
#include "queue/redis.h"

namespace bexlo::native {

namespace {

constexpr auto kPingPause = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::seconds(5);
// A free port can be taken by someone else before Redis binds it.
constexpr int kPortAttempts = 3;

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool answers_ping(const std::string& url) {
  try {
    // No retries: the caller's loop does the waiting.
    queue::RedisConnection connection(queue::RedisAddress::parse(url),
                                      queue::RetryPolicy::bounded(std::chrono::milliseconds(0)));
    queue::Reply reply = connection.command_once({"PING"}, std::chrono::milliseconds(1000));
    return reply.text == "PONG";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

PrivateRedis::PrivateRedis(std::filesystem::path run_dir, std::filesystem::path log_file,
                           std::optional<std::filesystem::path> state_dir)
    : run_dir_(std::filesystem::absolute(run_dir)), log_file_(std::move(log_file)) {
  if (state_dir) state_dir_ = std::filesystem::absolute(*state_dir);
}

void PrivateRedis::add_persistence(process::Command& command) const {
  auto& argv = command.argv;
  // Redis's working folder is where the append-only file lives.
  argv.insert(argv.end(), {"--dir", state_dir_.value_or(run_dir_).string()});
  if (state_dir_) {
    // Synced before each reply: with a sync every second Redis may hold a
    // write back while a slow disk is still syncing, and a Redis killed then
    // loses tasks it had already accepted.
    argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  } else {
    argv.insert(argv.end(), {"--appendonly", "no"});
  }
}

std::string PrivateRedis::failure_with_log(const std::string& failure) const {
  const std::string tail = log_tail(log_file_);
  return failure + (tail.empty() ? "" : "; the end of " + log_file_.string() + ":\n" + tail);
}

PrivateRedis::~PrivateRedis() {
  try {
    stop();
  } catch (const std::exception& e) {
    log::error("stopping redis-server failed: {}", e.what());
  }
}

process::Command PrivateRedis::command_for_socket() const {
  process::Command command;
  command.argv = {"redis-server", "--port", "0", "--unixsocket", socket_path().string(), "--unixsocketperm",
                  "700",          "--save", ""};
  add_persistence(command);
  command.output = process::Output::LogFile;
  command.log_file = log_file_;
  return command;
}

process::Command PrivateRedis::command_for_port(int port) const {
  process::Command command;
  command.argv = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--protected-mode", "yes",
                  "--save",       ""};
  add_persistence(command);
  command.output = process::Output::LogFile;
  command.log_file = log_file_;
  return command;
}

std::string PrivateRedis::launch(const process::Command& command, const std::string& url,
                                 std::chrono::milliseconds limit) {
  if (records_ && child_.pid() > 0) records_->remove(child_.pid());
  process::Command ending_with_us = command;
  end_with_parent(ending_with_us, "TERM");
  try {
    child_ = process::Child::spawn(ending_with_us);
  } catch (const std::exception& e) {
    return std::string("cannot start redis-server: ") + e.what();
  }
  if (records_) records_->add(child_.pid(), command.argv.front());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (!child_.running()) {
      return "redis-server ended at start (" + describe_end(child_.wait()) + ")";
    }
    if (answers_ping(url)) return "";
    if (std::chrono::steady_clock::now() >= deadline) {
      child_.stop(kStopGrace);
      return "redis-server did not answer PING within " + std::to_string(limit.count()) + " ms";
    }
    std::this_thread::sleep_for(kPingPause);
  }
}

void PrivateRedis::start(std::chrono::milliseconds ready_limit) {
  std::filesystem::create_directories(run_dir_);
  std::filesystem::create_directories(log_file_.parent_path());
  if (state_dir_) std::filesystem::create_directories(*state_dir_);
  const std::string socket = socket_path().string();
  std::string failure;
  // '?' would end the path inside a unix:// address.
  if (socket.size() <= kMaxUnixSocketPath && socket.find('?') == std::string::npos) {
    // Only one runtime uses this run folder (the instance lock), so a socket
    // file here is left from a run that crashed.
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
    const std::string url = "unix://" + socket + "?db=0";
    failure = launch(command_for_socket(), url, ready_limit);
    if (failure.empty()) {
      url_ = url;
      log::info("redis-server (pid {}) listening on {}", child_.pid(), socket);
      return;
    }
  } else {
    log::info("the socket path {} is too long for a Unix socket; Redis listens on a loopback port", socket);
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      const int port = free_loopback_port();
      const std::string url = "redis://127.0.0.1:" + std::to_string(port) + "/0";
      failure = launch(command_for_port(port), url, ready_limit);
      if (failure.empty()) {
        url_ = url;
        port_ = port;
        log::info("redis-server (pid {}) listening on 127.0.0.1:{}", child_.pid(), port);
        return;
      }
    }
  }
  throw std::runtime_error(failure_with_log(failure));
}

void PrivateRedis::restart(std::chrono::milliseconds ready_limit) {
  if (url_.empty()) {
    start(ready_limit);
    return;
  }
  if (running()) return;
  child_ = process::Child();
  std::string failure;
  if (port_ == 0) {
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
    failure = launch(command_for_socket(), url_, ready_limit);
  } else {
    failure = launch(command_for_port(port_), url_, ready_limit);
  }
  if (!failure.empty()) throw std::runtime_error(failure_with_log(failure));
  log::info("redis-server (pid {}) listening again on {}", child_.pid(), url_);
}

std::string PrivateRedis::end_report() {
  if (child_.pid() <= 0 || child_.running()) return "";
  return describe_end(child_.wait());
}

void PrivateRedis::stop() {
  if (child_.pid() <= 0) return;
  if (child_.running()) child_.stop(kStopGrace);
  if (records_) records_->remove(child_.pid());
  child_ = process::Child();
  std::error_code ignored;
  std::filesystem::remove(socket_path(), ignored);
}

}  // namespace bexlo::native
