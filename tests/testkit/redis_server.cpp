#include "testkit/redis_server.h"

#include "queue/protocol.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bexlo::testkit {

RedisServer::RedisServer() : RedisServer(RedisServerOptions{}) {}

RedisServer::RedisServer(RedisServerOptions options) : options_(options), port_(free_port()) { start(); }

RedisServer::~RedisServer() { stop(); }

void RedisServer::start() {
  process::Command command;
  command.argv = {"redis-server", "--save", "", "--dir", dir_.path().string(), "--protected-mode", "yes"};
  if (options_.unix_socket) {
    std::error_code ignored;
    std::filesystem::remove(socket_path(), ignored);
    command.argv.insert(command.argv.end(), {"--port", "0", "--unixsocket", socket_path().string()});
  } else {
    command.argv.insert(command.argv.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1"});
  }
  if (options_.append_only)
    command.argv.insert(command.argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
  else
    command.argv.insert(command.argv.end(), {"--appendonly", "no"});
  command.argv.insert(command.argv.end(), options_.extra_args.begin(), options_.extra_args.end());
  command.output = process::Output::LogFile;
  command.log_file = dir_ / "redis.log";
  child_ = process::Child::spawn(command);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cli({"PING"}) == "PONG") return;
    if (!child_.running()) throw std::runtime_error("redis-server ended at start: " + read_file(dir_ / "redis.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("redis-server did not answer on port " + std::to_string(port_));
}

void RedisServer::stop() {
  if (child_.pid() > 0 && child_.running()) child_.stop(std::chrono::milliseconds(2000));
}

void RedisServer::kill() {
  if (child_.pid() > 0 && child_.running()) child_.kill();
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  process::Command command;
  if (options_.unix_socket)
    command.argv = {"redis-cli", "-s", socket_path().string()};
  else
    command.argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.output = process::Output::Stdout;
  command.time_limit = std::chrono::seconds(5);
  auto result = process::run(command);
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace bexlo::testkit

namespace bexlo::testkit {

long long RedisServer::running_tasks(const std::string& queue) const {
  return std::stoll(cli({"EVAL", queue::kRunningCountScript, "0", queue}));
}

}  // namespace bexlo::testkit
