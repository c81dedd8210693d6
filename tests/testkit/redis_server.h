#pragma once
#include <filesystem>
#include <string>

#include "core/process.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {

// A private redis-server on a free loopback port, with nothing saved to disk.
class RedisServer {
 public:
  RedisServer();
  ~RedisServer();

  void start();  // waits until it answers PING
  void stop();
  int port() const { return port_; }
  std::string url(int db = 0) const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db); }
  // Runs redis-cli against this server and returns its trimmed output.
  std::string cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_{"bexlo-redis"};
  int port_;
  process::Child child_;
};

}  // namespace bexlo::testkit
