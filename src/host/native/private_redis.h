#pragma once
// The runtime's own redis-server: on a Unix socket in the run folder, so it
// never meets a Redis the user runs, or on a free loopback port when the
// socket path is too long for a Unix socket. Given a state folder it keeps
// an append-only file there (synced to disk before each reply),
// so queued tasks, running lists and task records survive a restart of
// Redis or of the whole runtime; without one nothing is saved to disk.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/process.h"
#include "host/native/leftovers.h"

namespace bexlo::native {

class PrivateRedis {
 public:
  // `run_dir` holds the socket (and is Redis's working folder); its output
  // is appended to `log_file`.
  PrivateRedis(std::filesystem::path run_dir, std::filesystem::path log_file,
               std::optional<std::filesystem::path> state_dir = std::nullopt);
  ~PrivateRedis();  // stops it
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  // Starts it and waits until it answers PING; throws std::runtime_error
  // with the reason (and the end of its log) when it does not in time.
  void start(std::chrono::milliseconds ready_limit = std::chrono::seconds(15));
  // Starts it again at the same address after it ended, so that clients
  // holding the address reconnect; throws like start().
  void restart(std::chrono::milliseconds ready_limit = std::chrono::seconds(60));
  void stop();
  // How it ended, once it has (reaps it).
  std::string end_report();

  // unix://<socket>?db=0 or redis://127.0.0.1:<port>/0
  const std::string& url() const { return url_; }
  int pid() const { return child_.pid(); }
  bool running() { return child_.pid() > 0 && child_.running(); }
  std::filesystem::path socket_path() const { return run_dir_ / "redis.sock"; }
  // Records each server it starts there, so a start after this process was
  // killed can end it (see leftovers.h). Not owned; may stay unset.
  void keep_records(ChildRecords* records) { records_ = records; }

 private:
  process::Command command_for_socket() const;
  process::Command command_for_port(int port) const;
  // Spawns the command and waits for PING; "" on success, else why not.
  std::string launch(const process::Command& command, const std::string& url, std::chrono::milliseconds limit);

  void add_persistence(process::Command& command) const;
  std::string failure_with_log(const std::string& failure) const;

  std::filesystem::path run_dir_;
  std::filesystem::path log_file_;
  std::optional<std::filesystem::path> state_dir_;
  int port_ = 0;  // the loopback port when not on the socket
  std::string url_;
  process::Child child_;
  ChildRecords* records_ = nullptr;
};

// Paths longer than this cannot be a Unix socket's address on every system.
constexpr std::size_t kMaxUnixSocketPath = 100;

}  // namespace bexlo::native
