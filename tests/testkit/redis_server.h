#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {

struct RedisServerOptions {
  bool unix_socket = false;  // listen on a socket in its folder instead of a port
  bool append_only = false;  // keep an append-only file (synced before each reply) across restarts
  std::vector<std::string> extra_args = {};  // more options for redis-server, e.g. {"--replicaof", ...}
};

// A private redis-server on a free loopback port, with nothing saved to disk
// unless asked for.
class RedisServer {
 public:
  RedisServer();
  explicit RedisServer(RedisServerOptions options);
  ~RedisServer();

  void start();  // waits until it answers PING; a restart keeps the address
  void stop();
  void kill();  // SIGKILL, as a crash would end it
  bool running() { return child_.pid() > 0 && child_.running(); }
  int pid() const { return child_.pid(); }
  int port() const { return port_; }
  std::string url(int db = 0) const {
    if (options_.unix_socket) return "unix://" + socket_path().string() + "?db=" + std::to_string(db);
    return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
  }
  std::filesystem::path socket_path() const { return dir_ / "redis.sock"; }
  // Runs redis-cli against this server and returns its trimmed output.
  std::string cli(const std::vector<std::string>& args) const;
  // How many tasks the workers of `queue` hold running, all lists together.
  long long running_tasks(const std::string& queue) const;

 private:
  RedisServerOptions options_;
  TempDir dir_{"bexlo-redis"};
  int port_;
  process::Child child_;
};

}  // namespace bexlo::testkit
