#pragma once
// A test that runs a worker executable the way the stack does: a real Redis
// for its queue and results, and a shared-data folder of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

namespace bexlo::testkit {

class WorkerTest : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::optional<std::string>>;

  RedisServer redis;
  TempDir shared{"bexlo-shared"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()),
                           queue::RetryPolicy::bounded(std::chrono::seconds(2))};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()),
                           queue::RetryPolicy::bounded(std::chrono::seconds(2))};

  std::filesystem::path input(const std::string& name) {
    std::filesystem::create_directories(shared / "inputs");
    return shared / "inputs" / name;
  }
  std::filesystem::path output(const std::string& name) { return shared / "outputs" / name; }

  // The worker's environment: this test's Redis and shared data, then extra.
  std::unique_ptr<WorkerProcess> start_worker(const std::string& worker, Env extra = {},
                                              std::optional<std::filesystem::path> log = std::nullopt) {
    Env env{{"TASK_BROKER_URL", redis.url()},
            {"TASK_RESULT_URL", redis.url()},
            {"BEXLO_SHARED_DATA", shared.path().string()}};
    env.merge(extra);
    return std::make_unique<WorkerProcess>(worker_executable(worker), env, log.value_or(shared / (worker + ".log")));
  }

  // File names in outputs/, sorted.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (std::filesystem::exists(shared / "outputs")) {
      for (const auto& entry : std::filesystem::directory_iterator(shared / "outputs"))
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace bexlo::testkit
