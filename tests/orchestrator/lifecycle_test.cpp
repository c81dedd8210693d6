#include "orchestrator/lifecycle.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <thread>

using namespace bexlo;
using namespace bexlo::orchestrator;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class Lifecycle : public ::testing::Test {
 protected:
  struct Call {
    std::string action, worker;
    std::chrono::steady_clock::time_point at;
  };

  Lifecycle() {
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~Lifecycle() override {
    on_loop([this] { lifecycle_.reset(); });
    guard_.reset();
    loop_.stop();
    thread_.join();
    pool_.join();
  }

  void make(WorkerLifecycle::Timing timing) {
    on_loop([this, timing] {
      lifecycle_ = std::make_unique<WorkerLifecycle>(
          loop_, pool_,
          [this](const std::string& action, const std::string& worker) {
            {
              std::lock_guard lock(mutex_);
              calls_.push_back({action, worker, std::chrono::steady_clock::now()});
            }
            std::this_thread::sleep_for(host_delay_);
            return host_answers_;
          },
          [this](const std::string& id) {
            std::lock_guard lock(mutex_);
            if (reader_fails_) throw std::runtime_error("store down");
            auto it = states_.find(id);
            return it == states_.end() ? queue::TaskState::Pending : it->second;
          },
          timing);
    });
  }

  template <typename F>
  auto on_loop(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto result = task.get_future();
    asio::post(loop_, [&task] { task(); });
    return result.get();
  }

  std::vector<Call> calls(const std::string& action) {
    std::lock_guard lock(mutex_);
    std::vector<Call> matching;
    for (const auto& call : calls_)
      if (call.action == action) matching.push_back(call);
    return matching;
  }
  void set_state(const std::string& id, queue::TaskState state) {
    std::lock_guard lock(mutex_);
    states_[id] = state;
  }
  // Waits up to five seconds for `done`; slow machines only make it wait longer.
  template <typename F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  int count(const std::string& queue) {
    return on_loop([&] { return lifecycle_->active_count(queue); });
  }

  // Slow polls by default, so only the calls a test makes count tasks off.
  static WorkerLifecycle::Timing timing(std::chrono::milliseconds stop_delay, std::chrono::milliseconds poll = 1h) {
    WorkerLifecycle::Timing t;
    t.stop_delay = stop_delay;
    t.poll_interval = poll;
    return t;
  }

  asio::io_context loop_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(loop_);
  asio::thread_pool pool_{4};
  std::thread thread_;
  std::unique_ptr<WorkerLifecycle> lifecycle_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<std::string, queue::TaskState> states_;
  std::chrono::milliseconds host_delay_{0};
  bool host_answers_ = true;
  bool reader_fails_ = false;
};

TEST_F(Lifecycle, TwoQuickSubmissionsWakeTheWorkerOnceAndCountTwo) {
  host_delay_ = 300ms;
  make(timing(10s));
  on_loop([&] { lifecycle_->task_sent("a", "merge_pdf_q"); });
  on_loop([&] { lifecycle_->task_sent("b", "merge_pdf_q"); });
  EXPECT_EQ(count("merge_pdf_q"), 2);
  std::this_thread::sleep_for(1s);
  auto starts = calls("start-worker");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].worker, "worker-merge");
  // the wake-up is over now, so another task wakes again
  on_loop([&] { lifecycle_->task_sent("c", "merge_pdf_q"); });
  EXPECT_TRUE(eventually([&] { return calls("start-worker").size() == 2u; }));
}

TEST_F(Lifecycle, StopGoesOutOnceTheDelayAfterTheLastTaskEnded) {
  make(timing(300ms));
  on_loop([&] {
    lifecycle_->task_sent("a", "split_pdf_q");
    lifecycle_->task_sent("b", "split_pdf_q");
  });
  for (int poll = 0; poll < 10; ++poll) on_loop([&] { lifecycle_->mark_task_finished("a"); });
  EXPECT_EQ(count("split_pdf_q"), 1) << "a finished task polled ten times counts once";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(calls("stop-worker").empty()) << "one task is still running";

  const auto ended = std::chrono::steady_clock::now();
  on_loop([&] { lifecycle_->mark_task_finished("b"); });
  EXPECT_EQ(count("split_pdf_q"), 0);
  ASSERT_TRUE(eventually([&] { return !calls("stop-worker").empty(); }));
  std::this_thread::sleep_for(300ms);
  auto stops = calls("stop-worker");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].worker, "worker-split");
  EXPECT_GE(stops[0].at - ended, 300ms);
}

TEST_F(Lifecycle, NewSubmissionCancelsAPendingStop) {
  make(timing(1500ms));
  on_loop([&] {
    lifecycle_->task_sent("a", "ocr_q");
    lifecycle_->mark_task_finished("a");
  });
  EXPECT_TRUE(on_loop([&] { return lifecycle_->stop_pending("ocr_q"); }));
  std::this_thread::sleep_for(200ms);
  on_loop([&] { lifecycle_->task_sent("b", "ocr_q"); });
  EXPECT_FALSE(on_loop([&] { return lifecycle_->stop_pending("ocr_q"); }));
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(calls("stop-worker").empty());
  EXPECT_EQ(count("ocr_q"), 1);
}

TEST_F(Lifecycle, MonitorCountsOffTasksThatNoClientPolls) {
  make(timing(100ms, 20ms));
  reader_fails_ = true;
  on_loop([&] {
    lifecycle_->task_sent("done", "ocr_q");
    lifecycle_->task_sent("failed", "ocr_q");
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("ocr_q"), 2) << "an unreachable store only delays the count";
  {
    std::lock_guard lock(mutex_);
    reader_fails_ = false;
  }
  set_state("done", queue::TaskState::Success);
  set_state("failed", queue::TaskState::Failure);
  EXPECT_TRUE(eventually([&] { return count("ocr_q") == 0; }));
  EXPECT_EQ(on_loop([&] { return lifecycle_->monitor_count(); }), 0u);
  EXPECT_TRUE(eventually([&] { return calls("stop-worker").size() == 1u; }));
}

TEST_F(Lifecycle, TaskThatNeverEndsIsCountedOffWhenItsMonitorExpires) {
  auto t = timing(10s, 20ms);
  t.monitor_lifetime = 1s;
  make(t);
  on_loop([&] { lifecycle_->task_sent("stuck", "ocr_q"); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("ocr_q"), 1);
  EXPECT_TRUE(eventually([&] { return count("ocr_q") == 0; }));
}

TEST_F(Lifecycle, UnavailableHostAndUnknownQueueNeverFailASubmission) {
  host_answers_ = false;
  make(timing(10s));
  on_loop([&] {
    lifecycle_->task_sent("a", "no_such_q");
    lifecycle_->task_sent("b", "tts_q");
  });
  EXPECT_EQ(count("no_such_q"), 1);
  ASSERT_TRUE(eventually([&] { return !calls("start-worker").empty(); }));
  std::this_thread::sleep_for(100ms);
  auto starts = calls("start-worker");
  ASSERT_EQ(starts.size(), 1u) << "a queue without a worker asks no host";
  EXPECT_EQ(starts[0].worker, "worker-tts");
}

TEST_F(Lifecycle, TasksNoWorkerServesWakeTheirWorkerWithoutANewSubmission) {
  // As after a worker died mid-task, or after a restart: tasks sit in their
  // queues and nobody submits anything.
  auto t = timing(10s);
  t.backlog_interval = 50ms;
  make(t);
  // Shared with the watcher, which may still be asking (on another thread)
  // after this body has ended and before the fixture stops it.
  struct Backlog {
    std::vector<std::string> asked;
    std::vector<std::string> busy = {"merge_pdf_q"};
    bool broker_down = true;
  };
  auto backlog = std::make_shared<Backlog>();
  auto& asked = backlog->asked;
  auto& busy = backlog->busy;
  auto& broker_down = backlog->broker_down;
  on_loop([this, backlog] {
    lifecycle_->watch_backlog([this, backlog](const std::vector<std::string>& queues) {
      std::lock_guard lock(mutex_);
      backlog->asked = queues;
      if (backlog->broker_down) throw std::runtime_error("broker down");
      return backlog->busy;
    });
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return !asked.empty();
  }));
  EXPECT_TRUE(calls("start-worker").empty()) << "nothing is known while the broker cannot be read";
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(asked.size(), 24u) << "every queue that has a worker is checked";
    broker_down = false;
  }
  ASSERT_TRUE(eventually([&] { return calls("start-worker").size() >= 2u; })) << "and again while they wait";
  for (const auto& call : calls("start-worker")) EXPECT_EQ(call.worker, "worker-merge");
  EXPECT_EQ(count("merge_pdf_q"), 0) << "tasks this orchestrator did not send are not counted";

  {
    std::lock_guard lock(mutex_);
    busy.clear();
  }
  std::this_thread::sleep_for(100ms);
  const auto settled = calls("start-worker").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls("start-worker").size(), settled) << "empty queues wake nobody";
}

}  // namespace
