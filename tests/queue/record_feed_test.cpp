#include "queue/record_feed.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <thread>
#include <mutex>
#include <vector>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"

using namespace bexlo;
using namespace bexlo::queue;
using namespace std::chrono_literals;

namespace {

// What a record says, without the time of its writing.
std::string said(const TaskStatus& status) {
  return std::string(state_name(status.state)) + " " + status.result.dump() + " " + status.info.dump() + " " +
         status.error;
}

// What a feed reported, with a wait for the next report.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> records;  // id, state record text
  int gaps = 0;

  RecordFeed::OnRecord on_record() {
    return [this](const std::string& id, const TaskStatus& status) {
      std::lock_guard lock(mutex);
      records.emplace_back(id, said(status));
      changed.notify_all();
    };
  }
  RecordFeed::OnGap on_gap() {
    return [this] {
      std::lock_guard lock(mutex);
      ++gaps;
      changed.notify_all();
    };
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, done);
  }
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RecordFeed, EveryRecordWriteIsPushedAsStoredAndInOrder) {
  testkit::RedisServer redis;
  Reports reports;
  RecordFeed feed(RedisAddress::parse(redis.url()), reports.on_record(), reports.on_gap());
  ASSERT_TRUE(eventually([&] { return feed.live(); }));

  ResultStore store(RedisAddress::parse(redis.url()), RetryPolicy::bounded(2s));
  store.set_progress("t1", "Page 1 of 2");
  store.set_success("t1", Json{{"download_url", "/outputs/t1_merged.pdf"}});
  store.set_failure("t2", "cannot open document");
  ASSERT_TRUE(reports.wait([&] { return reports.records.size() == 3; }));

  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.records[0].first, "t1");
  EXPECT_EQ(reports.records[0].second, R"(PROGRESS null {"step":"Page 1 of 2"} )");
  EXPECT_EQ(reports.records[1].first, "t1");
  EXPECT_EQ(reports.records[1].second, said(TaskStatus::from_text(redis.cli({"GET", task_key("t1")}))))
      << "the push carries what was stored";
  EXPECT_EQ(reports.records[1].second, R"(SUCCESS {"download_url":"/outputs/t1_merged.pdf"} null )");
  EXPECT_EQ(reports.records[2].first, "t2");
  EXPECT_EQ(reports.records[2].second, said(TaskStatus::from_text(redis.cli({"GET", task_key("t2")}))));
  EXPECT_EQ(redis.cli({"TTL", task_key("t2")}), "3600") << "the record still expires as before";
}

TEST(RecordFeed, AStoreThatWentAwayIsSeenAtOnceAndFollowedAgainWhenBack) {
  testkit::RedisServer redis;
  Reports reports;
  RecordFeed feed(RedisAddress::parse(redis.url()), reports.on_record(), reports.on_gap());
  ASSERT_TRUE(eventually([&] { return feed.live(); }));

  redis.stop();
  EXPECT_FALSE(feed.live()) << "no wait for the feed's thread: an ended server is seen by the caller";
  ASSERT_TRUE(reports.wait([&] { return reports.gaps >= 2; })) << "one gap at the start, one at the break";

  redis.start();  // same address
  ASSERT_TRUE(eventually([&] { return feed.live(); }));
  ResultStore store(RedisAddress::parse(redis.url()), RetryPolicy::bounded(2s));
  store.set_success("after", Json{{"status", "done"}});
  ASSERT_TRUE(reports.wait([&] { return !reports.records.empty(); }));
  std::lock_guard lock(reports.mutex);
  EXPECT_EQ(reports.records.back().first, "after");
  EXPECT_GE(reports.gaps, 3) << "the new subscription is a gap too: what came between was missed";
}

}  // namespace
