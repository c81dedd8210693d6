#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
                                                          {"BEXLO_IDLE_CHECK_MS", "100"},
                                                          {"BEXLO_WORKER_HEARTBEAT_MS", "1000"}},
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
  while (redis.running_tasks("test_q") != 0 && std::chrono::steady_clock::now() < released_by)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(redis.running_tasks("test_q"), 0);
}

TEST_F(WorkerFrame, AFailedTasksLongTextsReachTheLogAsAShortPrefixAndTheirLength) {
  auto worker = start_worker("600", "long.log");
  const std::string text = "private words " + std::string(300000, 'x') + " the end of a long document";
  auto status = testkit::wait_for_end(store, send("test.sleep", {{"seconds", text}}));
  EXPECT_EQ(status.state, queue::TaskState::Failure);
  auto positional = testkit::wait_for_end(store, sender.send("test.sleep", Json::array({text}), Json::object(), "test_q"));
  EXPECT_EQ(positional.state, queue::TaskState::Failure);
  const std::string log = worker->log();
  const std::string shown = "private words " + std::string(50, 'x') + "... (" + std::to_string(text.size()) + " bytes)";
  EXPECT_NE(log.find("\"seconds\":\"" + shown + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("args: [\"" + shown + "\"]"), std::string::npos) << log;
  EXPECT_EQ(log.find("the end of a long document"), std::string::npos);
  EXPECT_LT(log.size(), 20000u) << "two failures, not two documents";
}

TEST_F(WorkerFrame, ATaskGivenUpAfterThreeDeadWorkersLeavesNoHalfWrittenOutputs) {
  const std::string file_id = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const fs::path outputs = dir / "outputs";
  fs::create_directories(outputs);
  // Another task's output in the making, a finished output and a part with
  // no id: none of them is the abandoned task's.
  const std::vector<std::string> others = {"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d_in_compressed.pdf.part",
                                           file_id + "_in_compressed.pdf", "notes.part"};
  for (const auto& name : others) std::ofstream(outputs / name) << "other";

  const auto id = send("test.write_part", {{"filename", file_id + "_in.pdf"}});
  // Each run writes a part of its own, so each death leaves one more.
  const auto parts_of_task = [&] {
    std::vector<std::string> names;
    for (const auto& name : testkit::part_files_in(outputs))
      if (name.starts_with(file_id + "_in_compressed.pdf.")) names.push_back(name);
    return names;
  };
  for (std::size_t death = 1; death <= 3; ++death) {
    SCOPED_TRACE(death);
    // What the last run left goes, so the wait below sees this run's own.
    redis.cli({"DEL", queue::task_key(id)});
    auto worker = start_worker("600", "dying" + std::to_string(death) + ".log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((store.get(id).state != queue::TaskState::Progress || parts_of_task().size() < death) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(parts_of_task().size(), death);
    worker->kill();
  }
  const std::vector<std::string> left = parts_of_task();
  auto last = start_worker("600", "last.log");
  auto status = testkit::wait_for_end(store, id);
  EXPECT_EQ(status.state, queue::TaskState::Failure);
  EXPECT_EQ(status.error, "Task abandoned: its worker stopped unexpectedly 3 times while running it.");
  EXPECT_TRUE(parts_of_task().empty());
  for (const auto& name : others) EXPECT_TRUE(fs::exists(outputs / name)) << name;
  for (const auto& name : left) EXPECT_NE(last->log().find("Removed " + name), std::string::npos) << last->log();
}

// Every run writes a part of its own, so the run that finishes a task after
// its worker died clears what the dead run left, and only that task's.
TEST_F(WorkerFrame, ATaskFinishedAfterItsWorkerDiedLeavesNoPartOfTheDeadRun) {
  const std::string file_id = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const fs::path outputs = dir / "outputs";
  fs::create_directories(outputs);
  const std::string other = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d_in_compressed.pdf.77-0badcafe.part";
  std::ofstream(outputs / other) << "other";
  const auto parts_of_task = [&] {
    std::vector<std::string> names;
    for (const auto& name : testkit::part_files_in(outputs))
      if (name.starts_with(file_id + "_in_compressed.pdf.")) names.push_back(name);
    return names;
  };

  auto first = start_worker("600", "first.log");
  const auto id = send("test.write_part", {{"filename", file_id + "_in.pdf"}, {"seconds", 2}});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((store.get(id).state != queue::TaskState::Progress || parts_of_task().empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const std::vector<std::string> dead = parts_of_task();
  ASSERT_EQ(dead.size(), 1u);
  first->kill();

  auto second = start_worker("600", "second.log");
  const auto status = testkit::wait_for_end(store, id);
  EXPECT_EQ(status.state, queue::TaskState::Success) << second->log();
  EXPECT_EQ(testkit::read_file(outputs / (file_id + "_in_compressed.pdf")), "half");
  // The clean-up follows the recorded outcome; its log line follows the removal.
  EXPECT_TRUE(second->wait_for_log("Removed " + dead[0] + " left half-written by an earlier run of task " + id, 20s))
      << second->log();
  EXPECT_TRUE(parts_of_task().empty());
  EXPECT_TRUE(fs::exists(outputs / other));
}

TEST_F(WorkerFrame, ATaskOverTheWorkersMemoryLimitFailsAndTheWorkerServesOn) {
  auto worker = std::make_unique<testkit::WorkerProcess>(
      TEST_WORKER,
      std::map<std::string, std::optional<std::string>>{{"TASK_BROKER_URL", redis.url()},
                                                        {"TASK_RESULT_URL", redis.url()},
                                                        {"BEXLO_SHARED_DATA", dir.path().string()},
                                                        {"WORKER_IDLE_TIMEOUT", "600"},
                                                        {"BEXLO_WORKER_MEMORY_MB", "300"}},
      dir / "limited.log");
  auto greedy = testkit::wait_for_end(store, send("test.allocate", {{"megabytes", 1000}}));
  EXPECT_EQ(greedy.state, queue::TaskState::Failure);
  EXPECT_EQ(greedy.error, "std::bad_alloc");
  auto modest = testkit::wait_for_end(store, send("test.allocate", {{"megabytes", 50}}));
  EXPECT_EQ(modest.state, queue::TaskState::Success) << modest.error;
  EXPECT_EQ(modest.result, (Json{{"allocated", 50}}));
  EXPECT_TRUE(worker->running());
  EXPECT_NE(worker->log().find("bexlo-test-worker memory limit: 300 MiB of data"), std::string::npos) << worker->log();
}

TEST_F(WorkerFrame, AWorkerMovesItsFullLogAsideAndGoesOnInAFreshOne) {
  const fs::path log_file = dir / "rotating.log";
  const fs::path older = dir / "rotating.log.1";
  const std::string earlier(3 << 20, 'e');  // 3 MiB from earlier runs
  { std::ofstream(log_file) << earlier; }
  auto worker = std::make_unique<testkit::WorkerProcess>(
      TEST_WORKER,
      std::map<std::string, std::optional<std::string>>{{"TASK_BROKER_URL", redis.url()},
                                                        {"TASK_RESULT_URL", redis.url()},
                                                        {"BEXLO_SHARED_DATA", dir.path().string()},
                                                        {"WORKER_IDLE_TIMEOUT", "600"},
                                                        {"BEXLO_LOG_MAX_MB", "1"}},
      log_file);
  ASSERT_TRUE(worker->wait_for_log("ready on queue test_q", 20s)) << worker->log();
  EXPECT_EQ(testkit::read_file(older), earlier) << "moved aside at start";
  EXPECT_LT(fs::file_size(log_file), 10000u);

  // Failures whose messages fill the log past its limit while it runs.
  for (int i = 0; i < 3; ++i)
    testkit::wait_for_end(store, send("test.fail", {{"message", "failure " + std::to_string(i) + std::string(400000, 'f')}}));
  const auto id = send("test.echo", {{"value", "after the move"}});
  EXPECT_EQ(testkit::wait_for_end(store, id).state, queue::TaskState::Success);
  const std::string moved = testkit::read_file(older);
  EXPECT_NE(moved.find("failure 2"), std::string::npos) << "the full log went aside after the task that filled it";
  EXPECT_EQ(moved.find(earlier), std::string::npos) << "one older copy is kept";
  ASSERT_TRUE(worker->wait_for_log("Task test.echo [" + id + "] succeeded", 10s)) << worker->log();
  EXPECT_LT(fs::file_size(log_file), 10000u);
  EXPECT_TRUE(worker->running());
}

TEST_F(WorkerFrame, ATaskThatAnswersItsFailuresEndsInSuccessWithTheErrorInItsRecord) {
  auto worker = start_worker("600", "answers.log");
  struct Case {
    Json kwargs;
    queue::TaskState state;
    std::string error;  // of a failed task
    Json result;        // of a successful one
  };
  const Case cases[] = {
      {{{"message", "Cannot read /srv/shared/inputs/a1.pdf"}},
       queue::TaskState::Success,
       "",
       Json{{"error", "Cannot read a1.pdf"}}},
      {{{"message", "unused"}, {"count", 0}}, queue::TaskState::Success, "", Json{{"status", "no failure"}}},
      // Arguments it cannot take still fail the task.
      {{{"message", "unused"}, {"count", "many"}},
       queue::TaskState::Failure,
       "The argument 'count' of test.answer_failure must be a whole number, not a text.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kwargs.dump());
    auto status = testkit::wait_for_end(store, send("test.answer_failure", c.kwargs));
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.error, c.error);
    if (c.state == queue::TaskState::Success) {
      EXPECT_EQ(status.result, c.result);
    }
  }
  const std::string log = worker->log();
  EXPECT_NE(log.find("std::runtime_error: Cannot read /srv/shared/inputs/a1.pdf"), std::string::npos) << log;
  EXPECT_TRUE(worker->running());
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
  EXPECT_NE(second->log().find("Put back 1 task(s) of stopped workers on test_q"), std::string::npos) << second->log();
}

TEST_F(WorkerFrame, StopSignalLetsTheTaskInProgressFinishThenEnds) {
  auto worker = start_worker("600", "stop.log");
  const auto running = send("test.sleep", {{"seconds", 1.5}});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store.get(running).state != queue::TaskState::Progress && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.get(running).state, queue::TaskState::Progress);
  const auto queued = send("test.echo", {{"value", "after"}});
  ASSERT_EQ(::kill(worker->pid(), SIGTERM), 0);

  const auto status = testkit::wait_for_end(store, running);
  EXPECT_EQ(status.state, queue::TaskState::Success) << worker->log();
  EXPECT_EQ(status.result, (Json{{"status", "slept"}}));
  const auto ended = worker->wait_for_exit(20s);
  EXPECT_EQ(ended.exit_code, 0) << worker->log();
  EXPECT_NE(worker->log().find("Worker asked to stop"), std::string::npos) << worker->log();
  // It took nothing more: the next task waits for the next worker, and
  // nothing is left in the running list to count as a death.
  EXPECT_EQ(store.get(queued).state, queue::TaskState::Pending);
  EXPECT_EQ(redis.running_tasks("test_q"), 0);
  EXPECT_EQ(redis.cli({"LLEN", queue::queue_key("test_q")}), "1");
}

TEST_F(WorkerFrame, StopSignalEndsAnIdleWorkerCleanly) {
  auto worker = start_worker("600", "stop-idle.log");
  ASSERT_TRUE(worker->wait_for_log("ready on queue", 20s)) << worker->log();
  ASSERT_EQ(::kill(worker->pid(), SIGTERM), 0);
  EXPECT_EQ(worker->wait_for_exit(20s).exit_code, 0) << worker->log();
  const auto after = send("test.echo", {{"value", 1}});
  EXPECT_EQ(redis.cli({"LLEN", queue::queue_key("test_q")}), "1");
  EXPECT_EQ(store.get(after).state, queue::TaskState::Pending);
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
    ASSERT_EQ(redis.running_tasks("test_q"), 0) << worker.log();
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
  while (redis.running_tasks("test_q") != 0 && std::chrono::steady_clock::now() < released_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(redis.running_tasks("test_q"), 0) << "the finished task was released";
  const auto next = sender.send("test.echo", Json::array(), {{"value", "after"}}, "test_q");
  EXPECT_EQ(testkit::wait_for_end(store, next).result, (Json{{"echo", "after"}})) << worker.log();
}

INSTANTIATE_TEST_SUITE_P(OverSocketAndTcp, WorkerBrokerRestart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
