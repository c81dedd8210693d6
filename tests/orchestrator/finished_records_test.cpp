#include "orchestrator/finished_records.h"

#include <gtest/gtest.h>

using namespace bexlo;
using namespace std::chrono_literals;
using orchestrator::FinishedRecords;

namespace {

queue::TaskStatus of(queue::TaskState state) {
  queue::TaskStatus status;
  status.state = state;
  if (state == queue::TaskState::Success) status.result = Json{{"status", "ok"}};
  if (state == queue::TaskState::Failure) status.error = "broken";
  if (state == queue::TaskState::Progress) status.info = Json{{"step", "Page 1"}};
  return status;
}

TEST(FinishedRecords, KeepsEndStatesOnlyAndForAsLongAsTheStoreDoes) {
  const struct {
    queue::TaskState state;
    bool kept;
  } cases[] = {{queue::TaskState::Success, true},
               {queue::TaskState::Failure, true},
               {queue::TaskState::Revoked, true},
               {queue::TaskState::Progress, false},
               {queue::TaskState::Pending, false}};
  const auto t0 = FinishedRecords::Clock::time_point{} + 1h;
  for (const auto& c : cases) {
    FinishedRecords records(10, 3600s);
    records.add("id", of(c.state), t0);
    const auto found = records.find("id", t0 + 1s);
    ASSERT_EQ(found.has_value(), c.kept) << queue::state_name(c.state);
    if (c.kept) {
      EXPECT_EQ(found->state, c.state);
      EXPECT_EQ(found->result, of(c.state).result);
      EXPECT_EQ(found->error, of(c.state).error);
      EXPECT_TRUE(records.find("id", t0 + 3599s));
      EXPECT_FALSE(records.find("id", t0 + 3600s)) << "the store's copy has expired by then";
    }
  }
}

TEST(FinishedRecords, TheOldestGoFirstAndAGapForgetsEverything) {
  FinishedRecords records(3, 3600s);
  for (const char* id : {"a", "b", "c", "d"}) records.add(id, of(queue::TaskState::Success));
  EXPECT_FALSE(records.find("a"));
  EXPECT_TRUE(records.find("b"));
  EXPECT_TRUE(records.find("d"));
  EXPECT_EQ(records.size(), 3u);
  records.add("b", of(queue::TaskState::Failure));  // a second end keeps its place
  records.add("e", of(queue::TaskState::Success));
  EXPECT_FALSE(records.find("b"));
  EXPECT_EQ(records.size(), 3u);
  records.clear();
  EXPECT_EQ(records.size(), 0u);
  EXPECT_FALSE(records.find("e"));
}

}  // namespace
