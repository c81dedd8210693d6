// What the stack must survive: workers killed mid-task, Redis and the
// orchestrator killed while tasks wait, and Ctrl-C with tasks queued. Each
// case counts on nothing but the stack itself coming back.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "queue/protocol.h"
#include "stack.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::survival {
namespace {

using namespace std::chrono_literals;

constexpr auto kTaskLimit = 120s;

std::vector<std::string> submit(Stack& stack, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    Answer answer = stack.submit_merge();
    EXPECT_EQ(answer.status, 200u) << answer.body.dump() << answer.error;
    if (answer.status == 200u) ids.push_back(answer.body.at("task_id").get<std::string>());
  }
  return ids;
}

// The merged output a SUCCESS names: whole, with both inputs' pages.
void expect_complete_output(Stack& stack, const Json& status) {
  const std::string url = status.at("result").at("download_url").get<std::string>();
  ASSERT_EQ(url.rfind("/outputs/", 0), 0u) << url;
  const std::string name = url.substr(9);
  const auto path = stack.outputs() / name;
  ASSERT_TRUE(std::filesystem::exists(path)) << name;
  EXPECT_EQ(testkit::page_count(path), 2 * stack.pages) << name;
}

// Written files are whole and no ".part" is left: a finished task's rerun
// replaces its own, and a task given up while writing has its parts removed.
void expect_no_partial_outputs(Stack& stack) {
  std::vector<std::string> parts;
  for (const auto& entry : std::filesystem::directory_iterator(stack.outputs()))
    if (entry.path().extension() == ".part") parts.push_back(entry.path().filename().string());
  EXPECT_EQ(parts, std::vector<std::string>{});
}

// Polls every task while pieces die, as open pages would: each answer must
// be a state or a clear server error, and come in time.
class Watcher {
 public:
  Watcher(Stack& stack, std::vector<std::string> ids) : stack_(stack), ids_(std::move(ids)) {
    thread_ = std::thread([this] {
      while (!stopping_) {
        for (const auto& id : ids_) {
          Answer answer = stack_.status_of(id);
          std::lock_guard hold(lock_);
          if (answer.status == 200u) {
            states_.insert(answer.body.value("status", "?"));
          } else if (answer.status >= 500u && answer.status < 600u && answer.body.contains("detail")) {
            ++server_errors_;
          } else if (answer.status == 0u && answer.error.find("timed out") == std::string::npos) {
            ++cut_off_;  // the orchestrator itself died or is not back yet: refused or cut, not hung
          } else {
            bad_.push_back(std::to_string(answer.status) + " " + answer.body.dump() + " " + answer.error);
          }
        }
        std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~Watcher() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> bad() {
    std::lock_guard hold(lock_);
    return bad_;
  }
  std::set<std::string> states() {
    std::lock_guard hold(lock_);
    return states_;
  }
  // Answers that were a server error, and requests cut off or refused.
  std::pair<int, int> outages() {
    std::lock_guard hold(lock_);
    return {server_errors_, cut_off_};
  }

 private:
  Stack& stack_;
  std::vector<std::string> ids_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::set<std::string> states_;
  std::vector<std::string> bad_;
  int server_errors_ = 0;
  int cut_off_ = 0;
  std::thread thread_;
};

TEST(Survival, WorkerKilledMidTaskAgainAndAgainLosesNoTaskAndFinishesEachOnce) {
  Stack stack(150);
  ASSERT_TRUE(stack.start()) << stack.output();
  auto ids = submit(stack, 12);
  ASSERT_EQ(ids.size(), 12u);

  int kills = 0;
  int refills = 0;
  std::optional<pid_t> last_killed;
  for (int round = 0; round < 6; ++round) {
    // Mid-task: a worker runs and holds a task in its running list. The
    // worker killed last round can still be listed (and its task still
    // running) until the host reaps it, so only a new process counts.
    std::optional<pid_t> worker;
    bool busy = false;
    ASSERT_TRUE(eventually(
        [&] {
          worker = stack.child_named("worker-merge");
          if (worker && worker == last_killed) worker.reset();
          const long long running = stack.running_tasks("merge_pdf_q");
          busy = worker && running > 0;
          return busy || running + stack.list_length(queue::queue_key("merge_pdf_q")) == 0;
        },
        60s))
        << "tasks wait but no worker takes them\n"
        << stack.output();
    if (!busy) {
      // Everything has ended already. A loaded machine can run the rest
      // while this thread waits for its turn: more work then, submitted
      // only once nothing waits, so each restart after a kill still comes
      // without a new submission.
      if (kills >= 3 || refills == 3) break;
      const auto more = submit(stack, 12);
      ASSERT_EQ(more.size(), 12u);
      ids.insert(ids.end(), more.begin(), more.end());
      ++refills;
      --round;
      continue;
    }
    if (::kill(*worker, SIGKILL) != 0) {
      // It ended on its own between the look and the kill: look again.
      ASSERT_EQ(errno, ESRCH);
      last_killed = worker;
      continue;
    }
    last_killed = worker;
    ++kills;
  }
  EXPECT_GE(kills, 3) << "the worker is started again after each death, with no new submission";

  std::map<std::string, int> failures;
  for (const auto& id : ids) {
    const Json status = stack.wait_for_end(id, kTaskLimit);
    const std::string state = status.value("status", "");
    if (state == "SUCCESS") {
      expect_complete_output(stack, status);
    } else {
      ASSERT_EQ(state, "FAILURE") << id << " " << status.dump();
      EXPECT_EQ(status.value("error", ""), "Task abandoned: its worker stopped unexpectedly 3 times while running it.");
      ++failures[id];
    }
  }
  EXPECT_LE(failures.size() * 3, static_cast<std::size_t>(kills)) << "only a task that took down three workers fails";
  EXPECT_EQ(stack.list_length(queue::queue_key("merge_pdf_q")), 0);
  EXPECT_TRUE(eventually([&] { return stack.running_tasks("merge_pdf_q") == 0; }, 10s));
  expect_no_partial_outputs(stack);

  // Announced at most once: each task's success is recorded by one worker
  // only. A worker killed between recording a result and logging it leaves
  // no line, and the task is not run again, so none is also right.
  const std::string log = testkit::read_file(stack.command().data_dir() / "logs" / "worker-merge.log");
  for (const auto& id : ids) {
    std::size_t seen = 0;
    for (auto at = log.find("[" + id + "] succeeded"); at != std::string::npos;
         at = log.find("[" + id + "] succeeded", at + 1))
      ++seen;
    EXPECT_LE(seen, failures.contains(id) ? 0u : 1u) << id;
  }
}

TEST(Survival, RedisAndOrchestratorKilledWhileTasksWaitComeBackWithEveryTaskAndRecord) {
  Stack stack(300);
  ASSERT_TRUE(stack.start()) << stack.output();
  const auto finished_before = submit(stack, 2);
  std::map<std::string, Json> results;
  for (const auto& id : finished_before) {
    const Json status = stack.wait_for_end(id, kTaskLimit);
    ASSERT_EQ(status.value("status", ""), "SUCCESS") << status.dump();
    results[id] = status.at("result");
  }

  auto ids = submit(stack, 10);
  Watcher watcher(stack, ids);
  const auto redis = stack.child_named("redis-server");
  ASSERT_TRUE(redis);
  ASSERT_EQ(::kill(*redis, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return stack.child_named("redis-server").value_or(*redis) != *redis; }, 30s))
      << "the runtime starts Redis again\n"
      << stack.output();
  for (const auto& id : ids) {
    const Json status = stack.wait_for_end(id, kTaskLimit);
    ASSERT_EQ(status.value("status", ""), "SUCCESS") << id << " " << status.dump() << "\n" << stack.output();
    expect_complete_output(stack, status);
    results[id] = status.at("result");
  }

  const auto more = submit(stack, 10);
  const auto orchestrator = stack.child_named("bexlo-orchestrator");
  ASSERT_TRUE(orchestrator);
  ASSERT_EQ(::kill(*orchestrator, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return stack.healthy(); }, 60s)) << stack.output();
  for (const auto& id : more) {
    const Json status = stack.wait_for_end(id, kTaskLimit);
    ASSERT_EQ(status.value("status", ""), "SUCCESS") << id << " " << status.dump();
    expect_complete_output(stack, status);
  }
  watcher.stop();
  EXPECT_TRUE(watcher.bad().empty()) << watcher.bad().front();
  EXPECT_FALSE(watcher.states().contains("FAILURE"));
  RecordProperty("server_errors_seen", watcher.outages().first);
  RecordProperty("requests_cut_off_or_refused", watcher.outages().second);

  // Every record written before the deaths still answers, unchanged.
  for (const auto& [id, result] : results) {
    Answer answer = stack.status_of(id);
    ASSERT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.value("status", ""), "SUCCESS") << id;
    EXPECT_EQ(answer.body.at("result"), result) << id;
  }
  const std::string host_log = testkit::read_file(stack.command().data_dir() / "logs" / "bexlo.log");
  EXPECT_NE(host_log.find("the private Redis died (signal 9)"), std::string::npos) << host_log;
  EXPECT_NE(host_log.find("the orchestrator died (signal 9)"), std::string::npos) << host_log;
}

TEST(Survival, CtrlCWithTasksQueuedAndAStartAgainFinishesThemAndKeepsTheFinished) {
  Stack stack(300);
  ASSERT_TRUE(stack.start()) << stack.output();
  const auto ids = submit(stack, 20);
  ASSERT_EQ(ids.size(), 20u);
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& id : ids)
          if (stack.status_of(id).body.value("status", "") == "SUCCESS") return true;
        return false;
      },
      kTaskLimit));
  std::map<std::string, Json> finished;
  for (const auto& id : ids) {
    Answer answer = stack.status_of(id);
    if (answer.body.value("status", "") == "SUCCESS") finished[id] = answer.body.at("result");
  }
  EXPECT_EQ(stack.interrupt(), 0) << stack.output();
  const auto orchestrator_log = stack.command().data_dir() / "logs" / "orchestrator.log";
  const std::string waking = "Tasks wait on merge_pdf_q";
  EXPECT_EQ(testkit::read_file(orchestrator_log).find(waking), std::string::npos);

  ASSERT_TRUE(stack.start()) << stack.output();
  for (const auto& [id, result] : finished) {
    Answer answer = stack.status_of(id);
    ASSERT_EQ(answer.status, 200u) << answer.error;
    EXPECT_EQ(answer.body.value("status", ""), "SUCCESS") << id;
    EXPECT_EQ(answer.body.at("result"), result) << id;
  }
  // The rest finish without any new submission to wake their worker.
  for (const auto& id : ids) {
    const Json status = stack.wait_for_end(id, kTaskLimit);
    ASSERT_EQ(status.value("status", ""), "SUCCESS") << id << " " << status.dump() << "\n" << stack.output();
    expect_complete_output(stack, status);
  }
  expect_no_partial_outputs(stack);
  EXPECT_NE(testkit::read_file(orchestrator_log).find(waking), std::string::npos)
      << "tasks were still queued when the stack came back";
  RecordProperty("finished_before_the_stop", static_cast<int>(finished.size()));
}

TEST(Survival, ManyClientsAtOnceAllGetTheirMerges) {
  // A small soak: the long one, with its latency and memory figures, is
  // bench/survival/run.sh.
  Stack stack(2);
  ASSERT_TRUE(stack.start()) << stack.output();
  constexpr int kClients = 20;
  constexpr int kEach = 5;
  std::mutex lock;
  std::vector<std::string> problems;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Answer answer = stack.submit_merge();
        std::string problem;
        if (answer.status != 200u) {
          problem = "submission: " + std::to_string(answer.status) + " " + answer.error;
        } else {
          const Json status = stack.wait_for_end(answer.body.at("task_id").get<std::string>(), kTaskLimit);
          if (status.value("status", "") != "SUCCESS") problem = "task: " + status.dump();
        }
        if (!problem.empty()) {
          std::lock_guard hold(lock);
          problems.push_back(problem);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_TRUE(problems.empty()) << problems.size() << " failed, first: " << problems.front();
  EXPECT_EQ(stack.list_length(queue::queue_key("merge_pdf_q")), 0);
  expect_no_partial_outputs(stack);
}

}  // namespace
}  // namespace bexlo::survival
