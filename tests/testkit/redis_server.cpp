#include "testkit/redis_server.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bexlo::testkit {

RedisServer::RedisServer() : port_(free_port()) { start(); }

RedisServer::~RedisServer() { stop(); }

void RedisServer::start() {
  process::Command command;
  command.argv = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                  "--appendonly", "no", "--dir", dir_.path().string(), "--protected-mode", "yes"};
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

std::string RedisServer::cli(const std::vector<std::string>& args) const {
  process::Command command;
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
