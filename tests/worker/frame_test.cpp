#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

class WorkerFrame : public ::testing::Test {
 protected:
  testkit::RedisServer redis;
  testkit::TempDir dir{"bexlo-frame"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};

  std::unique_ptr<testkit::WorkerProcess> start_worker(const std::string& idle_timeout, const std::string& log_name) {
    return std::make_unique<testkit::WorkerProcess>(
        TEST_WORKER,
        std::map<std::string, std::optional<std::string>>{{"TASK_BROKER_URL", redis.url()},
                                                          {"TASK_RESULT_URL", redis.url()},
                                                          {"BEXLO_SHARED_DATA", dir.path().string()},
                                                          {"WORKER_IDLE_TIMEOUT", idle_timeout},
                                                          {"BEXLO_IDLE_CHECK_MS", "100"}},
        dir / log_name);
  }
  std::string send(const std::string& task, Json kwargs) {
    return sender.send(task, Json::array(), std::move(kwargs), "test_q");
  }
};

TEST_F(WorkerFrame, ServesTasksAndKeepsServingAfterEveryKindOfFailure) {
  const auto queued_early = send("test.echo", {{"value", "early"}});
  EXPECT_EQ(store.get(queued_early).state, queue::TaskState::Pending) << "no worker runs yet";

  auto worker = start_worker("600", "worker.log");
  auto early = testkit::wait_for_end(store, queued_early);
  EXPECT_EQ(early.state, queue::TaskState::Success);
  EXPECT_EQ(early.result, (Json{{"echo", "early"}}));

  struct Case {
    std::string task;
    Json kwargs;
    queue::TaskState state;
    std::string error;
    Json result;
  };
  const Case cases[] = {
      {"test.fail", {{"message", "boom"}, {"api_key", "sk-secret-123"}}, queue::TaskState::Failure, "boom", {}},
      {"nope.process",
       Json::object(),
       queue::TaskState::Failure,
       "Task 'nope.process' is not served by bexlo-test-worker.",
       {}},
      {"test.sleep",
       {{"seconds", "soon"}},
       queue::TaskState::Failure,
       "The argument 'seconds' of test.sleep must be a number, not a text.",
       {}},
      {"test.echo", Json::object(), queue::TaskState::Failure, "test.echo is missing the argument 'value'.", {}},
      {"test.error_record", Json::object(), queue::TaskState::Success, "", Json{{"error", "bad input"}}},
      {"test.echo",
       {{"value", {1, "two", nullptr}}},
       queue::TaskState::Success,
       "",
       Json{{"echo", {1, "two", nullptr}}}},
  };
  redis.cli({"LPUSH", queue::queue_key("test_q"), "this is not json"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto status = testkit::wait_for_end(store, send(c.task, c.kwargs));
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.error, c.error);
    if (c.state == queue::TaskState::Success) {
      EXPECT_EQ(status.result, c.result);
    }
  }
  EXPECT_TRUE(worker->running());
  const std::string log = worker->log();
  EXPECT_NE(log.find("Dropping a message that is not a task"), std::string::npos) << log;
  EXPECT_NE(log.find("std::_Nested_exception<std::runtime_error>: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("caused by std::runtime_error: inner cause"), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-secret-123"), std::string::npos) << "secrets never reach the log";
  EXPECT_NE(log.find(R"("api_key":"***")"), std::string::npos);
  // The release follows the last record: wait for it, not only for the record.
  const auto released_by = std::chrono::steady_clock::now() + 10s;
  while (redis.cli({"LLEN", queue::running_key("test_q")}) != "0" && std::chrono::steady_clock::now() < released_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(redis.cli({"LLEN", queue::running_key("test_q")}), "0");
}

TEST_F(WorkerFrame, IdleWorkerEndsItselfWithStatusZero) {
  auto worker = start_worker("1", "idle.log");
  ASSERT_TRUE(worker->wait_for_log("ready on queue test_q", 5s)) << worker->log();
  auto ended = worker->wait_for_exit(10s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE(worker->log().find("Worker idle, shutting down..."), std::string::npos);
}

TEST_F(WorkerFrame, WorkerStartedForAnotherQueueEndsAtOnce) {
  const auto id = send("test.echo", {{"value", "kept"}});
  testkit::WorkerProcess wrong(TEST_WORKER,
                               {{"TASK_BROKER_URL", redis.url()},
                                {"TASK_RESULT_URL", redis.url()},
                                {"BEXLO_SHARED_DATA", dir.path().string()},
                                {"WORKER_QUEUE", "ocr_q"}},
                               dir / "wrong.log");
  auto ended = wrong.wait_for_exit(10s);
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(wrong.log().find("it serves the queue test_q, not ocr_q (WORKER_QUEUE)"), std::string::npos) << wrong.log();
  EXPECT_EQ(store.get(id).state, queue::TaskState::Pending) << "the task stays for the right worker";

  testkit::WorkerProcess right(TEST_WORKER,
                               {{"TASK_BROKER_URL", redis.url()},
                                {"TASK_RESULT_URL", redis.url()},
                                {"BEXLO_SHARED_DATA", dir.path().string()},
                                {"WORKER_QUEUE", "test_q"}},
                               dir / "right.log");
  EXPECT_EQ(testkit::wait_for_end(store, id).state, queue::TaskState::Success) << right.log();
}

TEST_F(WorkerFrame, BusyWorkerIsNeverCutOffAndIdlesOutAfterItsTask) {
  auto worker = start_worker("1", "busy.log");
  const auto id = send("test.sleep", {{"seconds", 3}});
  // From the moment the task runs, twice the idle timeout passes inside it.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (store.get(id).state == queue::TaskState::Pending && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.get(id).state, queue::TaskState::Progress) << worker->log();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(worker->running()) << "a task longer than the idle timeout must not be cut off";
  EXPECT_EQ(testkit::wait_for_end(store, id).state, queue::TaskState::Success);
  EXPECT_EQ(worker->wait_for_exit(10s).exit_code, 0);
}

TEST_F(WorkerFrame, TaskOfAKilledWorkerIsFinishedByTheNextOne) {
  auto first = start_worker("600", "first.log");
  const auto id = send("test.sleep", {{"seconds", 1.5}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store.get(id).state != queue::TaskState::Progress && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.get(id).state, queue::TaskState::Progress);
  first->kill();

  auto second = start_worker("600", "second.log");
  auto status = testkit::wait_for_end(store, id);
  EXPECT_EQ(status.state, queue::TaskState::Success);
  EXPECT_EQ(status.result, (Json{{"status", "slept"}}));
  EXPECT_NE(second->log().find("Putting back task test.sleep"), std::string::npos) << second->log();
}

TEST_F(WorkerFrame, IdleExitNeverStrandsATaskInTheRunningList) {
  // With no idle time at all the watchdog wants to exit at every check,
  // racing the takes of a queue of short tasks: the worker must run each
  // task to its end and release it, or leave it queued, never die holding
  // one (its next worker would count a death, or run it twice).
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> ids;
    for (int k = 0; k < 8; ++k) ids.push_back(send("test.echo", {{"value", k}}));
    testkit::WorkerProcess worker(TEST_WORKER,
                                  {{"TASK_BROKER_URL", redis.url()},
                                   {"TASK_RESULT_URL", redis.url()},
                                   {"BEXLO_SHARED_DATA", dir.path().string()},
                                   {"WORKER_IDLE_TIMEOUT", "0"},
                                   {"BEXLO_IDLE_CHECK_MS", "1"}},
                                  dir / ("race-" + std::to_string(round) + ".log"));
    EXPECT_EQ(worker.wait_for_exit(20s).exit_code, 0) << worker.log();
    ASSERT_EQ(redis.cli({"LLEN", queue::running_key("test_q")}), "0") << worker.log();
    int finished = 0;
    for (const auto& id : ids) finished += store.get(id).state == queue::TaskState::Success ? 1 : 0;
    EXPECT_EQ(std::to_string(8 - finished), redis.cli({"LLEN", queue::queue_key("test_q")}))
        << "every task not run stays queued";
    redis.cli({"DEL", queue::queue_key("test_q")});
  }
}

// A worker in the middle of a task while its broker dies and comes back
// (with its append-only file) records the outcome on the new server and
// keeps serving, over a Unix socket as well as over TCP.
class WorkerBrokerRestart : public ::testing::TestWithParam<bool> {};

TEST_P(WorkerBrokerRestart, WorkerMidTaskOutlivesItsBroker) {
  // The test's own connections break too; they must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  testkit::RedisServer redis({.unix_socket = GetParam(), .append_only = true});
  testkit::TempDir dir{"bexlo-restart"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(10s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(10s)};
  testkit::WorkerProcess worker(TEST_WORKER,
                                {{"TASK_BROKER_URL", redis.url()},
                                 {"TASK_RESULT_URL", redis.url()},
                                 {"BEXLO_SHARED_DATA", dir.path().string()},
                                 {"WORKER_IDLE_TIMEOUT", "600"}},
                                dir / "worker.log");
  const auto id = sender.send("test.sleep", Json::array(), {{"seconds", 1.5}}, "test_q");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store.get(id).state != queue::TaskState::Progress && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.get(id).state, queue::TaskState::Progress);

  redis.kill();
  redis.start();

  auto status = testkit::wait_for_end(store, id);
  EXPECT_EQ(status.state, queue::TaskState::Success) << worker.log();
  ASSERT_TRUE(worker.running()) << worker.log();
  // The release follows the record at once.
  const auto released_by = std::chrono::steady_clock::now() + 10s;
  while (redis.cli({"LLEN", queue::running_key("test_q")}) != "0" && std::chrono::steady_clock::now() < released_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(redis.cli({"LLEN", queue::running_key("test_q")}), "0") << "the finished task was released";
  const auto next = sender.send("test.echo", Json::array(), {{"value", "after"}}, "test_q");
  EXPECT_EQ(testkit::wait_for_end(store, next).result, (Json{{"echo", "after"}})) << worker.log();
}

INSTANTIATE_TEST_SUITE_P(OverSocketAndTcp, WorkerBrokerRestart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
