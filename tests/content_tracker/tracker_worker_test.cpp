// worker-content-tracker as the stack runs it: a real executable on a real
// Redis queue, searching the local stand-ins through its settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "content_tracker/fake_sites.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using trackertest::FakeSites;

namespace {

// The test passes this value to the worker as its API key, expects it on each recorded search, and
// looks for it in the worker's log at the end, so it has to be a string that would not turn up
// there by chance.
const char* kKey = "feedfacefeedfacefeedfacefeedfacefeedface";

// Holds the local sites as a fixture member, so they outlive the worker process handle, which is a
// local of the test body.
class TrackerWorker : public testkit::WorkerTest {
 protected:
  FakeSites sites;

  // The settings point the search, video and outlet addresses at the local sites. The time scale
  // of 0.05 shrinks the worker's own limits, so a 15 s limit runs out after 0.75 s.
  std::unique_ptr<testkit::WorkerProcess> start() {
    return start_worker("worker-content-tracker", {{"SERPER_API_KEY", kKey},
                                                   {"BEXLO_TRACKER_SEARCH_URL", sites.search_url()},
                                                   {"BEXLO_TRACKER_VIDEO_URL", sites.base_url() + "/"},
                                                   {"BEXLO_TRACKER_OUTLET_NAME", "Yerel Gazete"},
                                                   {"BEXLO_TRACKER_OUTLET_HANDLE", "YerelGazete"},
                                                   {"BEXLO_TRACKER_OUTLET_DOMAIN", sites.host()},
                                                   {"BEXLO_TRACKER_TIME_SCALE", "0.05"}});
  }
  // Returns the task's identifier, which wait_for_end needs to find the matching result in the
  // store.
  std::string send(Json kwargs) {
    return sender.send("content_tracker.process", Json::array(), std::move(kwargs), "content_tracker_q");
  }
};

TEST_F(TrackerWorker, SearchesThroughItsSettingsAndServesOnAfterBadAnswers) {
  sites.set_page("/gundem/1", "<html><time datetime=\"2026-12-01T08:00:00Z\">1 Aralık</time></html>");
  // The test body changes this between tasks while the search handler reads it, possibly on
  // another thread, hence the atomic.
  std::atomic<int> mode{0};
  sites.on_search([&](const Json& request) {
    if (mode == 1) return FakeSites::Answer{200, "}{ not json", {}};
    if (mode == 2) return FakeSites::Answer{200, FakeSites::search_answer(Json::array()), 3s};
    const std::string q = request.at("q");
    Json organic = Json::array();
    // This hit carries no date, so the 01.12.2026 expected below can come only from the time
    // element of the page it links to.
    if (q.ends_with("site:" + sites.host()))
      organic.push_back({{"title", "Belediye meclisi"}, {"link", sites.base_url() + "/gundem/1"}});
    // The handle is configured as YerelGazete but matched here in lower case, so a query that kept
    // the capitals would find nothing and fail the size check on x.
    if (q.find("site:x.com/yerelgazete") != std::string::npos)
      organic.push_back({{"title", "Belediye"},
                         {"link", "https://x.com/yerelgazete/status/7"},
                         {"snippet", "meclis toplandı"},
                         {"date", "Dec 2, 2026"}});
    return FakeSites::Answer{200, FakeSites::search_answer(organic), {}};
  });
  auto worker = start();

  const auto found = testkit::wait_for_end(store, send({{"task_id", "file-1"}, {"query", "belediye meclis"}}), 60s);
  ASSERT_EQ(found.state, queue::TaskState::Success) << found.error;
  ASSERT_EQ(found.result.at("status"), "success") << found.result.dump();
  const Json& platforms = found.result.at("result").at("platforms");
  ASSERT_EQ(platforms.at("web").size(), 1u) << found.result.dump();
  EXPECT_EQ(platforms.at("web")[0].at("date"), "01.12.2026");
  ASSERT_EQ(platforms.at("x").size(), 1u) << found.result.dump();
  EXPECT_EQ(platforms.at("x")[0].at("date"), "02.12.2026");
  EXPECT_EQ(platforms.at("youtube"), Json::array());  // the results page has no data
  ASSERT_FALSE(sites.results_calls().empty());
  // Spaces must be sent as %20 and the outlet name appended to the query. The closing ampersand
  // pins the end of the value.
  EXPECT_THAT(sites.results_calls()[0].target, HasSubstr("search_query=belediye%20meclis%20Yerel%20Gazete&"));
  for (const auto& call : sites.searches()) EXPECT_EQ(call.api_key, kKey);

  // The HTTP status stays 200, so only parsing the body can reveal the fault. The task still
  // succeeds, with an empty list and a message under problems for that platform.
  mode = 1;
  const auto garbage = testkit::wait_for_end(store, send({{"query", "belediye"}}), 60s);
  ASSERT_EQ(garbage.state, queue::TaskState::Success) << garbage.error;
  EXPECT_EQ(garbage.result.at("result").at("platforms").at("web"), Json::array());
  EXPECT_THAT(garbage.result.at("result").at("problems").at("web").get<std::string>(),
              HasSubstr("not a search result"));

  mode = 2;  // 15 s scaled to 0.75 s, while the service holds its answer for 3 s
  // The delayed answer is itself well formed, so the time limit is the one thing that can put a
  // problem here.
  const auto stalled = testkit::wait_for_end(store, send({{"query", "belediye"}}), 60s);
  ASSERT_EQ(stalled.state, queue::TaskState::Success) << stalled.error;
  EXPECT_THAT(stalled.result.at("result").at("problems").at("x").get<std::string>(),
              HasSubstr("did not answer in time"));

  // A missing query fails the task itself, unlike search trouble, which is reported inside a
  // successful result.
  const auto missing = testkit::wait_for_end(store, send({{"task_id", "file-2"}}), 60s);
  EXPECT_EQ(missing.state, queue::TaskState::Failure);

  // The same process must still give full results after the bad answer, the timeout and the failed
  // task.
  mode = 0;
  const auto again = testkit::wait_for_end(store, send({{"query", "belediye meclis"}}), 60s);
  ASSERT_EQ(again.state, queue::TaskState::Success) << again.error;
  EXPECT_EQ(again.result.at("result").at("platforms").at("web").size(), 1u);

  // Finding the error line first shows that the failing searches were logged, so the absence of
  // the key is not due to an empty log.
  const std::string log = testkit::read_file(shared / "worker-content-tracker.log");
  EXPECT_THAT(log, HasSubstr("Serper API Error for site:" + sites.host()));
  EXPECT_EQ(log.find(kKey), std::string::npos) << "the API key must never reach the log";
}

}  // namespace
