#include "orchestrator/lifecycle.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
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
    release_host();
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
            std::unique_lock lock(mutex_);
            host_released_.wait(lock, [this] { return !host_held_; });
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

  void release_host() {
    {
      std::lock_guard lock(mutex_);
      host_held_ = false;
    }
    host_released_.notify_all();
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
  // While held, host calls are recorded and then wait for release_host().
  bool host_held_ = false;
  std::condition_variable host_released_;
  bool host_answers_ = true;
  bool reader_fails_ = false;
};

TEST_F(Lifecycle, TwoQuickSubmissionsWakeTheWorkerOnceAndCountTwo) {
  host_held_ = true;  // the first wake-up stays out until the test lets it end
  make(timing(10s));
  on_loop([&] { lifecycle_->task_sent("a", "merge_pdf_q"); });
  on_loop([&] { lifecycle_->task_sent("b", "merge_pdf_q"); });
  EXPECT_EQ(count("merge_pdf_q"), 2);
  ASSERT_TRUE(eventually([&] { return !calls("start-worker").empty(); }));
  // A second wake-up would be asked for at once; give it a moment to show.
  std::this_thread::sleep_for(200ms);
  auto starts = calls("start-worker");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].worker, "worker-merge");
  release_host();
  ASSERT_TRUE(eventually([&] { return !on_loop([&] { return lifecycle_->wakeup_pending("merge_pdf_q"); }); }));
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
  make(timing(2s));
  // The next task comes once the first one's wake-up has been answered, or
  // while that wake-up is still out (a slow host and a quick task).
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "wake-up answered" : "wake-up still out");
    const std::string queue = answered ? "ocr_q" : "tts_q";
    {
      std::lock_guard lock(mutex_);
      host_held_ = !answered;
    }
    on_loop([&] {
      lifecycle_->task_sent(queue + "-a", queue);
      lifecycle_->mark_task_finished(queue + "-a");
    });
    if (answered) {
      ASSERT_TRUE(eventually([&] { return !on_loop([&] { return lifecycle_->wakeup_pending(queue); }); }));
    }
    // In one turn of the loop, so the stop cannot go out before the new task
    // however long this thread is kept waiting.
    const auto [pending_before, pending_after] = on_loop([&] {
      const bool before = lifecycle_->stop_pending(queue);
      lifecycle_->task_sent(queue + "-b", queue);
      return std::pair(before, lifecycle_->stop_pending(queue));
    });
    EXPECT_TRUE(pending_before);
    EXPECT_FALSE(pending_after);
  }
  release_host();
  // Past the delay: a stop left standing would have gone out by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(calls("stop-worker").empty());
  EXPECT_EQ(count("ocr_q"), 1);
  EXPECT_EQ(count("tts_q"), 1);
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
  t.monitor_lifetime = 2s;
  make(t);
  on_loop([&] { lifecycle_->task_sent("stuck", "ocr_q"); });
  // Polls of a task that is still pending do not count it off.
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
    int rounds = 0;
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
      ++backlog->rounds;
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
    EXPECT_EQ(asked.size(), 25u) << "every queue that has a worker is checked";
    broker_down = false;
  }
  ASSERT_TRUE(eventually([&] { return calls("start-worker").size() >= 2u; })) << "and again while they wait";
  for (const auto& call : calls("start-worker")) EXPECT_EQ(call.worker, "worker-merge");
  EXPECT_EQ(count("merge_pdf_q"), 0) << "tasks this orchestrator did not send are not counted";

  int cleared_at = 0;
  {
    std::lock_guard lock(mutex_);
    busy.clear();
    cleared_at = backlog->rounds;
  }
  // Checks run one after another: once a second one has begun, the one that
  // may have read the old list has handed out its wake-up, and once no
  // wake-up is out, every call it made is recorded.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return backlog->rounds >= cleared_at + 2;
  }));
  ASSERT_TRUE(eventually([&] { return !on_loop([&] { return lifecycle_->wakeup_pending("merge_pdf_q"); }); }));
  const auto settled = calls("start-worker").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls("start-worker").size(), settled) << "empty queues wake nobody";
}

}  // namespace
