// The content tracker's route through the real `bexlo` stack: the search
// form's submission, the native runtime starting worker-content-tracker,
// and its record, against local stand-ins of the searched services.
#include <gtest/gtest.h>
#include <signal.h>

#include "content_tracker/fake_sites.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;
using trackertest::FakeSites;

TEST(TrackerStack, SearchFormRunsTheTrackerThroughTheStack) {
  FakeSites sites;
  sites.set_page("/spor/derbi",
                 "<html><body><time datetime=\"2026-11-30T18:00:00+03:00\">30 Kasım</time></body></html>");
  sites.on_search([&](const Json& request) {
    Json organic = Json::array();
    if (request.at("q") == "derbi sonucu site:" + sites.host())
      organic.push_back({{"title", "Derbi sonucu belli oldu"}, {"link", sites.base_url() + "/spor/derbi"}});
    return FakeSites::Answer{200, FakeSites::search_answer(organic), {}};
  });
  sites.set_results_page(FakeSites::results_page(FakeSites::initial_data(Json::array({Json{
      {"videoId", "d1"},
      {"title", {{"runs", Json::array({{{"text", "DERBİ SONUCU"}}})}}},
      {"ownerText", {{"runs", Json::array({{{"text", "Bexlo Haber"}}})}}},
  }}))));

  BexloCommand bexlo;
  bexlo.env["SERPER_API_KEY"] = "00000000000000000000000000000000000000aa";
  bexlo.env["BEXLO_TRACKER_SEARCH_URL"] = sites.search_url();
  bexlo.env["BEXLO_TRACKER_VIDEO_URL"] = sites.base_url();
  bexlo.env["BEXLO_TRACKER_OUTLET_NAME"] = "Bexlo Haber";
  bexlo.env["BEXLO_TRACKER_OUTLET_DOMAIN"] = sites.host();
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  net::MultipartBody form;
  form.field("query", " derbi sonucu ");
  const Json done = client.run("/tasks/content-tracker", form);
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& record = done.at("result");
  ASSERT_EQ(record.at("status"), "success") << record.dump();
  EXPECT_EQ(record.at("result").at("title"), "derbi sonucu");
  const Json& platforms = record.at("result").at("platforms");
  ASSERT_EQ(platforms.at("web").size(), 1u) << record.dump();
  EXPECT_EQ(platforms.at("web")[0].at("date"), "30.11.2026");
  ASSERT_EQ(platforms.at("youtube").size(), 1u) << record.dump();
  EXPECT_EQ(platforms.at("youtube")[0].at("url"), sites.base_url() + "/watch?v=d1");
  EXPECT_EQ(platforms.at("youtube")[0].at("date"), "Bilinmeyen Tarih");
  EXPECT_EQ(platforms.at("x"), Json::array());
  EXPECT_EQ(platforms.at("instagram"), Json::array());

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
