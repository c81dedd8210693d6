// The real supervisor with the real worker-merge executable and a private
// Redis, driven through the control server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>

#include "host/native/control_server.h"
#include "host/native/private_redis.h"
#include "host/native/worker_processes.h"
#include "native_testing.h"
#include "queue/task_queue.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::raw_request;

class WorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only worker-merge exists here, whatever else gets built later.
    std::filesystem::create_directories(bin_dir());
    std::filesystem::create_symlink(testkit::worker_executable("worker-merge"), bin_dir() / "worker-merge");
    redis.start();
    WorkerProcessConfig config;
    config.bin_dir = bin_dir();
    config.log_dir = data / "logs";
    config.compose_log_dir = data.path();
    config.stop_grace = stop_grace;
    config.env = {{"TASK_BROKER_URL", redis.url()},
                  {"TASK_RESULT_URL", redis.url()},
                  {"BEXLO_SHARED_DATA", (data / "shared-data").string()}};
    workers.emplace(config);
    supervisor.emplace(*workers);
    ControlServerOptions options;
    options.port = static_cast<std::uint16_t>(testkit::free_port());
    port = options.port;
    control.emplace(*supervisor, options);
    ASSERT_TRUE(control->wait_until_listening(10s));
  }

  void TearDown() override {
    control.reset();
    supervisor.reset();
    workers.reset();
  }

  std::filesystem::path bin_dir() const { return data / "bin"; }
  std::string compose_log(const std::string& name) const {
    return testkit::read_file(data / ("worker-" + name + "-compose.log"));
  }
  testing::RawAnswer call(const std::string& action, const std::string& name) {
    return raw_request(port, "GET", "/" + action + "?name=" + name);
  }
  bool worker_ready(const std::string& name) const {
    return testing::eventually(
        [&] {
          std::error_code ec;
          auto log = data / "logs" / (name + ".log");
          return std::filesystem::exists(log, ec) &&
                 testkit::read_file(log).find("ready on queue") != std::string::npos;
        },
        30s);
  }

  std::chrono::milliseconds stop_grace{10s};
  testkit::TempDir data{"bx"};
  PrivateRedis redis{data / "run", data / "logs" / "redis.log"};
  std::optional<WorkerProcesses> workers;
  std::optional<WorkerSupervisor> supervisor;
  std::optional<ControlServer> control;
  std::uint16_t port = 0;
};

TEST_F(WorkersTest, StartRunsOneProcessStopEndsIt) {
  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  std::optional<int> pid = workers->running_pid("worker-merge");
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(testing::eventually([&] { return testing::process_name(*pid) == "worker-merge"; }, 10s));
  // It found the private Redis: the worker says so once it serves its queue.
  EXPECT_TRUE(worker_ready("worker-merge"));
  std::string started = compose_log("worker-merge");
  EXPECT_NE(started.find("running " + (bin_dir() / "worker-merge").string()), std::string::npos) << started;
  EXPECT_NE(started.find("pid " + std::to_string(*pid)), std::string::npos) << started;

  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  EXPECT_EQ(workers->running_pid("worker-merge"), pid);
  std::string again = compose_log("worker-merge");
  EXPECT_NE(again.find("already running, pid " + std::to_string(*pid)), std::string::npos) << again;
  EXPECT_EQ(again.find("running " + (bin_dir() / "worker-merge").string()), std::string::npos) << again;

  ASSERT_EQ(call("stop-worker", "worker-merge").status, 200);
  EXPECT_FALSE(workers->running_pid("worker-merge").has_value());
  EXPECT_TRUE(testing::process_gone(*pid));
  std::string stopped = compose_log("worker-merge");
  EXPECT_NE(stopped.find("SIGTERM to pid " + std::to_string(*pid)), std::string::npos) << stopped;
  // An idle worker ends by itself on SIGTERM, cleanly.
  EXPECT_NE(stopped.find("worker-merge ended: exit status 0"), std::string::npos) << stopped;

  ASSERT_EQ(call("stop-worker", "worker-merge").status, 200);
  EXPECT_NE(compose_log("worker-merge").find("worker-merge is not running"), std::string::npos);
}

TEST_F(WorkersTest, AWorkerThatCannotRunFailsClearly) {
  testkit::write_file(bin_dir() / "worker-split", "not a program");
  ::chmod((bin_dir() / "worker-split").c_str(), 0644);
  for (const std::string name : {"worker-ocr", "worker-split"}) {
    SCOPED_TRACE(name);
    const std::string error = "worker executable not found: " + (bin_dir() / name).string();
    testing::RawAnswer answer = call("start-worker", name);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body.rfind("worker start failed: " + error + ": start " + name + "\n", 0), 0u) << answer.body;
    EXPECT_EQ(answer.body.back(), '\n');
    EXPECT_FALSE(workers->running_pid(name).has_value());
    EXPECT_NE(compose_log(name).find("failed: " + error), std::string::npos) << compose_log(name);
    // Stopping what never ran is fine.
    EXPECT_EQ(call("stop-worker", name).status, 200);
  }
}

TEST_F(WorkersTest, WorkersGetTheRuntimesEnvironment) {
  struct Case {
    std::optional<std::string> idle_timeout;
    std::optional<std::string> threads;
    std::string expected_idle_timeout;
    std::string expected_threads;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt, "60", "4"}, {"30", "2", "30", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_idle_timeout);
    testing::ScopedEnv idle("WORKER_IDLE_TIMEOUT", c.idle_timeout);
    testing::ScopedEnv threads("BEXLO_CPU_THREADS", c.threads);
    ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
    auto pid = workers->running_pid("worker-merge");
    ASSERT_TRUE(pid.has_value());
    // Until its exec has happened the child still shows the test's own
    // environment, and the kernel names the new program a moment before it
    // lays out the new environment, which reads as empty until then.
    std::map<std::string, std::string> env;
    ASSERT_TRUE(testing::eventually(
        [&] {
          if (testing::process_name(*pid) != "worker-merge") return false;
          env = testing::process_environment(*pid);
          return !env.empty();
        },
        10s));
    EXPECT_EQ(env["TASK_BROKER_URL"], redis.url());
    EXPECT_EQ(env["TASK_RESULT_URL"], redis.url());
    EXPECT_EQ(env["BEXLO_SHARED_DATA"], (data / "shared-data").string());
    EXPECT_EQ(env["BEXLO_WORKER_CODE"], bin_dir().string());
    EXPECT_EQ(env["WORKER_IDLE_TIMEOUT"], c.expected_idle_timeout);
    EXPECT_EQ(env["BEXLO_CPU_THREADS"], c.expected_threads);
    ASSERT_EQ(call("stop-worker", "worker-merge").status, 200);
  }
}

TEST_F(WorkersTest, TheLiveTranscriptionWorkerRunsTheLiveServiceOnItsPort) {
  // A stand-in for bexlo-live that notes its arguments and stays up.
  const auto noted = data / "arguments";
  const auto program = bin_dir() / "bexlo-live";
  testkit::write_file(program, "#!/bin/sh\necho \"$@\" > '" + noted.string() + "'\nexec sleep 60\n");
  ::chmod(program.c_str(), 0755);
  ASSERT_EQ(call("start-worker", "worker-live-transcription").status, 200);
  ASSERT_TRUE(workers->running_pid("worker-live-transcription").has_value());
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::exists(noted, ec) && testkit::read_file(noted) == "--port 8189\n";
      },
      10s))
      << compose_log("live-transcription");
  ASSERT_EQ(call("stop-worker", "worker-live-transcription").status, 200);
  EXPECT_FALSE(workers->running_pid("worker-live-transcription").has_value());
}

TEST_F(WorkersTest, AWorkerThatWentIdleIsStartedAfresh) {
  testing::ScopedEnv idle("WORKER_IDLE_TIMEOUT", "1");
  testing::ScopedEnv check("BEXLO_IDLE_CHECK_MS", "100");
  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  const auto first = workers->running_pid("worker-merge");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(testing::eventually([&] { return !workers->running_pid("worker-merge"); }, 30s));

  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  const auto second = workers->running_pid("worker-merge");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second, first);
  std::string log = compose_log("worker-merge");
  EXPECT_NE(log.find("started worker-merge, pid " + std::to_string(*second)), std::string::npos) << log;
}

TEST_F(WorkersTest, AKilledWorkerIsReapedAtOnceAndItsEndReportedAtTheNextStart) {
  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  const auto pid = workers->running_pid("worker-merge");
  ASSERT_TRUE(pid.has_value());
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // No further start or stop: the process entry itself must go, not linger
  // as a zombie.
  EXPECT_TRUE(testing::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(*pid)); }, 10s))
      << testing::process_name(*pid);

  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  const std::string log = compose_log("worker-merge");
  EXPECT_NE(log.find("the previous worker-merge had ended: signal 9"), std::string::npos) << log;
}

TEST_F(WorkersTest, ShutDownStopsEveryWorker) {
  std::filesystem::create_symlink(testkit::worker_executable("worker-split"), bin_dir() / "worker-split");
  ASSERT_EQ(call("start-worker", "worker-merge").status, 200);
  ASSERT_EQ(call("start-worker", "worker-split").status, 200);
  const int merge = *workers->running_pid("worker-merge");
  const int split = *workers->running_pid("worker-split");
  control->stop();
  supervisor->shut_down();
  EXPECT_TRUE(testing::process_gone(merge));
  EXPECT_TRUE(testing::process_gone(split));
  EXPECT_NE(compose_log("worker-split").find("worker-split ended"), std::string::npos);
  EXPECT_FALSE(supervisor->start_worker("worker-merge").ok());
}

// A grace shorter than the task: the stop must not wait for the task, nor
// cut it off.
class WorkersWithShortGrace : public WorkersTest {
 protected:
  WorkersWithShortGrace() { stop_grace = 300ms; }
};

TEST_F(WorkersWithShortGrace, StoppingABusyWorkerLetsItsTaskFinishThenItEnds) {
  std::filesystem::create_symlink(TEST_WORKER, bin_dir() / "worker-ocr");
  ASSERT_EQ(call("start-worker", "worker-ocr").status, 200);
  const auto pid = workers->running_pid("worker-ocr");
  ASSERT_TRUE(pid.has_value());
  const auto address = queue::RedisAddress::parse(redis.url());
  queue::TaskSender sender(address, queue::RetryPolicy::bounded(5s));
  queue::ResultStore store(address, queue::RetryPolicy::bounded(5s));
  const auto id = sender.send("test.sleep", Json::array(), {{"seconds", 2}}, "test_q");
  ASSERT_TRUE(testing::eventually([&] { return store.get(id).state == queue::TaskState::Progress; }, 30s));

  ASSERT_EQ(call("stop-worker", "worker-ocr").status, 200);
  const std::string stopping = compose_log("worker-ocr");
  EXPECT_NE(stopping.find("worker-ocr is finishing its current task"), std::string::npos) << stopping;
  EXPECT_TRUE(workers->running_pid("worker-ocr").has_value()) << "still at its task";

  const auto status = testkit::wait_for_end(store, id);
  EXPECT_EQ(status.state, queue::TaskState::Success);
  EXPECT_EQ(status.result, (Json{{"status", "slept"}}));
  EXPECT_TRUE(testing::eventually([&] { return !workers->running_pid("worker-ocr"); }, 30s));
  EXPECT_TRUE(testing::process_gone(*pid));
}

}  // namespace
}  // namespace bexlo::native
