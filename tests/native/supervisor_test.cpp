#include "host/native/supervisor.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_runner.h"

namespace bexlo::native {
namespace {

using testing::FakeRunner;

TEST(WorkerSupervisor, RefusesNamesOutsideTheListWithoutAskingTheRunner) {
  FakeRunner runner;
  WorkerSupervisor supervisor(runner);
  for (const std::string name : {"worker-nope", "", "../worker-merge"}) {
    WorkerOutcome started = supervisor.start_worker(name);
    ASSERT_TRUE(started.error.has_value());
    EXPECT_EQ(*started.error, "bilinmeyen worker: " + name);
    WorkerOutcome stopped = supervisor.stop_worker(name);
    ASSERT_TRUE(stopped.error.has_value());
    EXPECT_EQ(*stopped.error, "bilinmeyen worker: " + name);
  }
  EXPECT_TRUE(runner.events().empty());
}

TEST(WorkerSupervisor, PassesTheRunnersOutcomeOn) {
  FakeRunner runner;
  runner.start_answers["worker-ocr"] = {"tried\n", "no luck"};
  runner.stop_answers["worker-tts"] = {"stopping\n", "stuck"};
  WorkerSupervisor supervisor(runner);
  EXPECT_TRUE(supervisor.start_worker("worker-merge").ok());
  WorkerOutcome failed = supervisor.start_worker("worker-ocr");
  EXPECT_EQ(failed.output, "tried\n");
  EXPECT_EQ(failed.error, "no luck");
  EXPECT_EQ(supervisor.stop_worker("worker-tts").error, "stuck");
  EXPECT_EQ(runner.events(),
            (std::vector<std::string>{"begin start worker-merge", "end start worker-merge", "begin start worker-ocr",
                                      "end start worker-ocr", "begin stop worker-tts", "end stop worker-tts"}));
}

TEST(WorkerSupervisor, NeverRunsTwoOperationsAtOnce) {
  FakeRunner runner;
  runner.linger = std::chrono::milliseconds(200);
  WorkerSupervisor supervisor(runner);
  std::vector<std::thread> callers;
  const std::vector<std::string> names = {"worker-merge", "worker-split", "worker-ocr", "worker-tts"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    callers.emplace_back([&, i] {
      if (i % 2 == 0) {
        supervisor.start_worker(names[i]);
      } else {
        supervisor.stop_worker(names[i]);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(runner.most_at_once(), 1);
  const auto events = runner.events();
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i].substr(0, 6), "begin ");
    EXPECT_EQ(events[i + 1], "end " + events[i].substr(6));
  }
}

TEST(WorkerSupervisor, ShutDownStopsAllAndRefusesLaterStarts) {
  FakeRunner runner;
  WorkerSupervisor supervisor(runner);
  supervisor.shut_down();
  EXPECT_EQ(runner.events(), (std::vector<std::string>{"begin stop all", "end stop all"}));
  WorkerOutcome late = supervisor.start_worker("worker-merge");
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(runner.events().size(), 2u);
  EXPECT_TRUE(supervisor.stop_worker("worker-merge").ok());
}

}  // namespace
}  // namespace bexlo::native
