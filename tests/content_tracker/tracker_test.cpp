// The tracker against local stand-ins of the web-search API, the video
// results page and the outlet's pages: the word and platform tests, paging,
// time limits, bad answers, and the record the worker returns.
#include "tools/content_tracker/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "content_tracker/fake_sites.h"
#include "tools/content_tracker/worker.h"
#include "unicode/unicode.h"

namespace bexlo::tools::content_tracker {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using trackertest::FakeSites;

std::int64_t utc(int y, int mo, int d, int h = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  return timegm(&t);
}

const std::int64_t kNow = utc(2026, 12, 21, 12);
const char* kKey = "0123456789abcdef0123456789abcdef01234567";

Json item(const std::string& title, const std::string& link, const std::string& snippet = "",
          const std::string& date = "") {
  Json j{{"title", title}, {"link", link}, {"snippet", snippet}};
  if (!date.empty()) j["date"] = date;
  return j;
}

std::vector<std::string> urls(const std::vector<Post>& posts) {
  std::vector<std::string> out;
  for (const Post& post : posts) out.push_back(post.url);
  return out;
}

class TrackerTest : public ::testing::Test {
 protected:
  FakeSites sites;

  TrackerConfig config() const {
    TrackerConfig c;
    c.outlet_name = "Bexlo Haber";
    c.outlet_handle = "bexlohaber";
    c.outlet_domain = sites.host();
    c.api_key = kKey;
    c.search_endpoint = sites.search_url();
    c.video_base_url = sites.base_url();
    c.x_domain = "x.com";
    c.twitter_domain = "twitter.com";
    c.instagram_domain = "instagram.com";
    return c;
  }
  Tracker tracker(TrackerConfig c) const {
    return Tracker(std::move(c), [] { return kNow; });
  }
  Tracker tracker() const { return tracker(config()); }
  std::string page(const std::string& path) const { return sites.base_url() + path; }
  // Answers the big request with these items, whatever the platform.
  void answer_with(const Json& organic, const Json& videos = Json::array()) {
    const std::string body = FakeSites::search_answer(organic, videos);
    sites.on_search([body](const Json&) { return FakeSites::Answer{200, body, {}}; });
  }
};

TEST(TurkishLowerCase, DotlessAndDottedIMeetTheirLowerForms) {
  EXPECT_EQ(unicode::tr_lower("ISTANBUL"), unicode::tr_lower("ıstanbul"));
  EXPECT_EQ(unicode::tr_lower("ISTANBUL"), "ıstanbul");
  EXPECT_EQ(unicode::tr_lower("İZMİR Şehri ÇAĞ ÜÖ"), "izmir şehri çağ üö");
  EXPECT_NE(unicode::tr_lower("Istanbul"), "istanbul");
}

TEST_F(TrackerTest, WebKeepsTitlesWithEveryWordInsideTheOutletDomainDatedByTheirPages) {
  sites.set_page("/haber/deprem",
                 "<html><body><article><h1>x</h1><time datetime=\"2026-12-20T09:00:00+03:00\">"
                 "dün</time><time datetime=\"2020-01-01\">old</time></article></body></html>");
  sites.set_page("/haber/istanbul", "<html><body><p>no time element here</p></body></html>");
  answer_with(Json::array({
      item("Deprem sonrası ISTANBUL'da son durum", page("/haber/deprem"), "", "3 days ago"),
      item("Deprem haberi", page("/haber/tek-kelime"), "İstanbul only in the snippet"),
      item("Deprem İstanbul'u salladı", "https://elsewhere.example/deprem-istanbul"),
      item("ıstanbul deprem raporu", page("/haber/istanbul"), "", "Dec 1, 2026"),
      item("Yeni DEPREM: Istanbul", page("/haber/missing"), "", "2 hours ago"),
      // Lowered the Turkish way İ is i, not ı: a different word.
      item("Deprem İstanbul", page("/haber/dotted"), "", "1 hour ago"),
  }));

  const PlatformResult web = tracker().fetch_serper("deprem ISTANBUL", "web");
  EXPECT_EQ(web.problem, "");
  // Newest first: the missing page keeps its search date (2 hours ago), the
  // first item takes its page's time element over the search's "3 days ago".
  ASSERT_EQ(urls(web.posts),
            (std::vector<std::string>{page("/haber/missing"), page("/haber/deprem"), page("/haber/istanbul")}));
  EXPECT_EQ(web.posts[1].date, "20.12.2026");
  EXPECT_DOUBLE_EQ(web.posts[1].timestamp, static_cast<double>(utc(2026, 12, 20, 6)));
  EXPECT_EQ(web.posts[2].date, "01.12.2026");
  EXPECT_EQ(web.posts[1].title, "Deprem sonrası ISTANBUL'da son durum");

  const auto calls = sites.searches();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, (Json{{"q", "deprem ISTANBUL site:" + sites.host()}, {"num", 100}, {"tbs", "qdr:y,sbd:1"}}));
  EXPECT_EQ(calls[0].api_key, kKey);
  EXPECT_EQ(calls[0].content_type, "application/json");
  // Only the items that passed the word and domain tests had their pages read.
  EXPECT_EQ(sites.page_calls().size(), 3u);
}

TEST_F(TrackerTest, WebReadsPagesOnlyFromTheOutletsOwnHost) {
  FakeSites elsewhere;
  elsewhere.set_page("/haber", "<time datetime=\"2026-12-21T11:00:00Z\">x</time>");
  sites.set_page("/haber/own", "<time datetime=\"2026-12-19T10:00:00Z\">x</time>");
  // Both foreign addresses contain the outlet's domain, so they are listed,
  // dated by the search alone.
  answer_with(Json::array({
      item("Deprem raporu", elsewhere.base_url() + "/haber?from=" + sites.host(), "", "1 hour ago"),
      item("Deprem notu", "http://" + sites.host() + "@" + elsewhere.host() + "/haber", "", "2 hours ago"),
      item("Deprem haberi", page("/haber/own"), "", "1 hour ago"),
  }));
  const PlatformResult web = tracker().fetch_serper("deprem", "web");
  ASSERT_EQ(web.posts.size(), 3u) << web.problem;
  EXPECT_EQ(web.posts[2].url, page("/haber/own"));
  EXPECT_EQ(web.posts[2].date, "19.12.2026");
  EXPECT_TRUE(elsewhere.page_calls().empty());
  EXPECT_EQ(sites.page_calls().size(), 1u);
}

TEST_F(TrackerTest, XAcceptsAWordInTheSnippetAndOnlyTheOutletsAccount) {
  answer_with(Json::array({
      item("Seçim sonuçları", "https://x.com/bexlohaber/status/1", "Ankara'da sandıklar açıldı", "1 day ago"),
      item("Seçim sonuçları Ankara", "https://twitter.com/bexlohaber/status/2", "", "2 days ago"),
      item("Seçim sonuçları Ankara", "https://x.com/someoneelse/status/3", "", "1 hour ago"),
      item("Seçim", "https://x.com/bexlohaber/status/4", "sonuçlar yok", "1 hour ago"),
  }));
  const Tracker t = tracker();
  EXPECT_EQ(t.platform_filter("x"), "site:x.com/bexlohaber OR site:twitter.com/bexlohaber");
  const PlatformResult x = t.fetch_serper("seçim ankara", "x");
  EXPECT_EQ(urls(x.posts),
            (std::vector<std::string>{"https://x.com/bexlohaber/status/1", "https://twitter.com/bexlohaber/status/2"}));
  ASSERT_EQ(sites.searches().size(), 1u);
  EXPECT_EQ(sites.searches()[0].body.at("q"), "seçim ankara site:x.com/bexlohaber OR site:twitter.com/bexlohaber");
}

TEST_F(TrackerTest, InstagramNeedsAPostOrReelAddressThatNamesTheOutlet) {
  answer_with(Json::array({
      item("Bexlo Haber: Maç sonucu", "https://www.instagram.com/p/AbC123/", "", "Dec 20, 2026"),
      item("Maç sonucu", "https://www.instagram.com/reel/XyZ/", "@bexlohaber paylaştı", "Dec 19, 2026"),
      item("Bexlo Haber maç sonucu", "https://www.instagram.com/bexlohaber/", "profile page"),
      item("Maç sonucu", "https://www.instagram.com/p/Other/", "another outlet"),
      item("Bexlo Haber maç sonucu", "https://example.com/p/copy/"),
  }));
  const Tracker t = tracker();
  EXPECT_EQ(t.platform_filter("instagram"), "Bexlo Haber instagram");
  const PlatformResult instagram = t.fetch_serper("maç sonucu", "instagram");
  EXPECT_EQ(urls(instagram.posts),
            (std::vector<std::string>{"https://www.instagram.com/p/AbC123/", "https://www.instagram.com/reel/XyZ/"}));
}

TEST_F(TrackerTest, OneAddressGivesOnePostTheLaterItemWinning) {
  answer_with(Json::array({item("Deprem", "https://x.com/bexlohaber/status/9", "first", "3 days ago"),
                           item("Deprem", "https://x.com/bexlohaber/status/8", "", "2 days ago")}),
              Json::array({item("Deprem", "https://x.com/bexlohaber/status/9", "second", "1 day ago")}));
  const PlatformResult x = tracker().fetch_serper("deprem", "x");
  ASSERT_EQ(urls(x.posts),
            (std::vector<std::string>{"https://x.com/bexlohaber/status/9", "https://x.com/bexlohaber/status/8"}));
  EXPECT_EQ(x.posts[0].snippet, "second");
}

TEST_F(TrackerTest, PagesThroughWhenTheBigRequestFindsNothing) {
  sites.on_search([](const Json& request) {
    if (request.at("num") == 100) return FakeSites::Answer{200, FakeSites::search_answer(Json::array()), {}};
    const int page = request.at("page");
    if (page > 3) return FakeSites::Answer{200, FakeSites::search_answer(Json::array(), Json::array()), {}};
    const std::string link = "https://x.com/bexlohaber/status/" + std::to_string(page);
    return FakeSites::Answer{
        200, FakeSites::search_answer(Json::array({item("Haber", link, "", std::to_string(page) + " days ago")})), {}};
  });
  const PlatformResult x = tracker().fetch_serper("haber", "x");
  EXPECT_EQ(urls(x.posts),
            (std::vector<std::string>{"https://x.com/bexlohaber/status/1", "https://x.com/bexlohaber/status/2",
                                      "https://x.com/bexlohaber/status/3"}));
  const auto calls = sites.searches();
  ASSERT_EQ(calls.size(), 5u);  // the big request, pages 1 to 3, and the empty page 4
  const std::string q = "haber site:x.com/bexlohaber OR site:twitter.com/bexlohaber";
  for (int page = 1; page <= 4; ++page) {
    EXPECT_EQ(calls[page].body, (Json{{"q", q}, {"num", 10}, {"page", page}, {"tbs", "qdr:y,sbd:1"}}));
  }
}

TEST_F(TrackerTest, PagingStopsAtTenPagesAndAtARefusal) {
  sites.on_search([](const Json& request) {
    if (request.at("num") == 100) return FakeSites::Answer{403, R"({"message":"Not enough credits"})", {}};
    const int page = request.at("page");
    return FakeSites::Answer{200,
                             FakeSites::search_answer(Json::array(
                                 {item("Haber", "https://x.com/bexlohaber/status/" + std::to_string(page))})),
                             {}};
  });
  EXPECT_EQ(tracker().fetch_serper("haber", "x").posts.size(), 10u);
  EXPECT_EQ(sites.searches().size(), 11u);

  sites.on_search([](const Json&) { return FakeSites::Answer{401, R"({"message":"Unauthorized"})", {}}; });
  const PlatformResult refused = tracker().fetch_serper("haber", "x");
  EXPECT_TRUE(refused.posts.empty());
  EXPECT_THAT(refused.problem, HasSubstr("HTTP 401"));
  EXPECT_EQ(sites.searches().size(), 13u);  // the big request and page 1
}

TEST_F(TrackerTest, APageThatStallsKeepsThePagesBeforeIt) {
  sites.on_search([](const Json& request) {
    if (request.at("num") == 100) return FakeSites::Answer{200, FakeSites::search_answer(Json::array()), {}};
    const int page = request.at("page");
    const std::string link = "https://x.com/bexlohaber/status/" + std::to_string(page);
    return FakeSites::Answer{200, FakeSites::search_answer(Json::array({item("Haber", link)})), page == 3 ? 5s : 0s};
  });
  TrackerConfig quick = config();
  quick.paging_limit = 400ms;
  const PlatformResult x = tracker(quick).fetch_serper("haber", "x");
  EXPECT_EQ(urls(x.posts),
            (std::vector<std::string>{"https://x.com/bexlohaber/status/1", "https://x.com/bexlohaber/status/2"}));
  EXPECT_THAT(x.problem, HasSubstr("did not answer in time"));
  EXPECT_EQ(sites.searches().size(), 4u);
}

TEST_F(TrackerTest, QueryWordsSplitAtAnyWhiteSpace) {
  answer_with(Json::array({item("Kar yağışı", page("/a")), item("Kar", page("/b"))}));
  EXPECT_EQ(urls(tracker().fetch_serper("kar\xC2\xA0yağışı", "web").posts), (std::vector<std::string>{page("/a")}));
}

TEST_F(TrackerTest, GarbageAndStalledAnswersEmptyTheListWithAReasonAndNeverTheKey) {
  sites.on_search([](const Json&) { return FakeSites::Answer{200, "<html>Service Unavailable</html>", {}}; });
  const PlatformResult garbage = tracker().fetch_serper("haber", "web");
  EXPECT_TRUE(garbage.posts.empty());
  EXPECT_THAT(garbage.problem, HasSubstr("not a search result"));
  EXPECT_EQ(sites.searches().size(), 1u);

  TrackerConfig quick = config();
  quick.search_limit = 300ms;
  sites.on_search([](const Json&) { return FakeSites::Answer{200, FakeSites::search_answer(Json::array()), 5s}; });
  const auto began = std::chrono::steady_clock::now();
  const PlatformResult stalled = tracker(quick).fetch_serper("haber", "web");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_TRUE(stalled.posts.empty());
  EXPECT_THAT(stalled.problem, HasSubstr("did not answer in time"));
  EXPECT_EQ(stalled.problem.find(kKey), std::string::npos);
}

TEST_F(TrackerTest, APlaceholderOrEmptyKeySendsNothing) {
  for (const std::string key : {"YOUR_SERPER_API_KEY", "YOUR_KEY", ""}) {
    TrackerConfig c = config();
    c.api_key = key;
    answer_with(Json::array({item("Haber", page("/a"))}));
    const PlatformResult web = tracker(c).fetch_serper("haber", "web");
    EXPECT_TRUE(web.posts.empty()) << key;
    EXPECT_THAT(web.problem, HasSubstr("SERPER_API_KEY")) << key;
  }
  EXPECT_TRUE(sites.searches().empty());
}

Json video(const std::string& id, const std::string& title, const std::string& channel, const std::string& when,
           const std::string& snippet = "") {
  Json v{{"videoId", id}, {"title", {{"runs", Json::array({{{"text", title}}})}}}};
  if (!channel.empty()) v["ownerText"] = {{"runs", Json::array({{{"text", channel}}})}};
  if (!when.empty()) v["publishedTimeText"] = {{"simpleText", when}};
  if (!snippet.empty()) {
    v["detailedMetadataSnippets"] =
        Json::array({{{"snippetText", {{"runs", Json::array({{{"text", snippet}}, {{"text", " more"}}})}}}}});
  }
  return v;
}

TEST_F(TrackerTest, VideosComeFromTheResultsPageOfTheOutletsChannelWithinAYear) {
  sites.set_results_page(FakeSites::results_page(FakeSites::initial_data(Json::array({
      video("new1", "ISTANBUL'da kar yağışı", "Bexlo Haber", "2 gün önce", "Kar İstanbul'u beyaza bürüdü"),
      video("undated", "Istanbul kar raporu", "Bexlo Haber", ""),
      video("other", "İstanbul kar", "Başka Kanal", "1 hour ago"),
      video("near", "ıstanbul kar", "Bexlo Haber", "Streamed 3 weeks ago"),
      video("old", "İstanbul kar arşivi", "Bexlo Haber", "2 years ago"),
      video("noword", "Ankara kar", "Bexlo Haber", "1 day ago"),
      video("nochannel", "İstanbul kar", "", "1 day ago"),
  }))));
  const PlatformResult videos = tracker().fetch_youtube("ıstanbul KAR");
  const std::string watch = sites.base_url() + "/watch?v=";
  ASSERT_EQ(urls(videos.posts), (std::vector<std::string>{watch + "new1", watch + "near", watch + "undated"}));
  EXPECT_EQ(videos.posts[0].snippet, "Kar İstanbul'u beyaza bürüdü");
  EXPECT_EQ(videos.posts[0].date, "19.12.2026");
  EXPECT_EQ(videos.posts[2].date, "Bilinmeyen Tarih");
  EXPECT_EQ(videos.posts[2].timestamp, 0);

  const auto calls = sites.results_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/results?search_query=%C4%B1stanbul%20KAR%20Bexlo%20Haber&sp=CAI%253D");
  EXPECT_EQ(calls[0].user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
}

TEST_F(TrackerTest, AnUnexpectedResultsPageGivesWhatWasFoundSoFar) {
  Json data = FakeSites::initial_data(
      Json::array({video("a1", "Kar", "Bexlo Haber", "1 day ago"), Json{{"videoId", "broken"}, {"title", "not runs"}},
                   video("a2", "Kar", "Bexlo Haber", "1 day ago")}));
  sites.set_results_page(FakeSites::results_page(data));
  EXPECT_EQ(urls(tracker().fetch_youtube("kar").posts), (std::vector<std::string>{sites.base_url() + "/watch?v=a1"}));

  sites.set_results_page("<html><script>var ytInitialData = {\"contents\": {}};\n</script></html>");
  EXPECT_TRUE(tracker().fetch_youtube("kar").posts.empty());
  sites.set_results_page("<html><body>consent page</body></html>");
  EXPECT_TRUE(tracker().fetch_youtube("kar").posts.empty());
}

TEST(InitialData, IsTheTextUpToTheFirstScriptEndOnTheSameLine) {
  EXPECT_EQ(initial_data_text("a\nvar ytInitialData = {\"x\":\";</\"};</script><script>b;</script>"),
            "{\"x\":\";</\"}");
  EXPECT_EQ(initial_data_text("var ytInitialData = {\n};</script>\nvar ytInitialData = {\"y\":1};</script>"),
            "{\"y\":1}");
  EXPECT_FALSE(initial_data_text("var ytInitialData = {}").has_value());
  EXPECT_EQ(first_time_datetime("<p><time>no attribute</time><time datetime=\"x\"></time>"), "");
  EXPECT_EQ(first_time_datetime("<div><span><time datetime=\"2026-01-02\">2 Ocak</time></span></div>"), "2026-01-02");
  EXPECT_EQ(first_time_datetime("<p>none</p>"), "");
}

TEST_F(TrackerTest, SearchContentAnswersEveryPlatformInKeyOrder) {
  sites.set_page("/haber/1", "<time datetime=\"2026-12-18T10:00:00Z\"></time>");
  sites.on_search([this](const Json& request) {
    const std::string q = request.at("q");
    Json organic = Json::array();
    if (q.find("site:" + sites.host()) != std::string::npos) organic.push_back(item("Kar yağışı", page("/haber/1")));
    if (q.find("site:x.com") != std::string::npos)
      organic.push_back(item("Kar yağışı", "https://x.com/bexlohaber/status/5", "", "1 hour ago"));
    return FakeSites::Answer{200, FakeSites::search_answer(organic), {}};
  });
  sites.set_results_page(FakeSites::results_page(
      FakeSites::initial_data(Json::array({video("v1", "Kar yağışı", "Bexlo Haber", "5 dakika önce")}))));

  const Json record = tracker().search_content("  kar yağışı \n");
  ASSERT_EQ(record.at("status"), "success") << record.dump();
  const Json& result = record.at("result");
  EXPECT_EQ(result.at("title"), "kar yağışı");
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.at("platforms").items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"web", "x", "youtube", "instagram"}));
  const Json& web = result.at("platforms").at("web");
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0], (Json{{"title", "Kar yağışı"},
                          {"url", page("/haber/1")},
                          {"snippet", ""},
                          {"timestamp", static_cast<double>(utc(2026, 12, 18, 10))},
                          {"date", "18.12.2026"}}));
  EXPECT_EQ(result.at("platforms").at("x").size(), 1u);
  EXPECT_EQ(result.at("platforms").at("youtube").at(0).at("date"), "21.12.2026");
  EXPECT_EQ(result.at("platforms").at("instagram"), Json::array());
  EXPECT_FALSE(result.contains("problems"));
  EXPECT_EQ(result.at("outlet"), "Bexlo Haber");
  // Instagram found nothing in the big request, so it asked for page 1 too.
  EXPECT_EQ(sites.searches().size(), 4u);
}

TEST_F(TrackerTest, APlaceholderKeyStillSearchesVideosAndAnEmptyQueryIsRefused) {
  TrackerConfig c = config();
  c.api_key = "YOUR_SERPER_API_KEY";
  sites.set_results_page(
      FakeSites::results_page(FakeSites::initial_data(Json::array({video("v1", "Kar", "Bexlo Haber", "1 day ago")}))));
  const Json record = tracker(c).search_content("kar");
  ASSERT_EQ(record.at("status"), "success");
  const Json& platforms = record.at("result").at("platforms");
  EXPECT_EQ(platforms.at("web"), Json::array());
  EXPECT_EQ(platforms.at("x"), Json::array());
  EXPECT_EQ(platforms.at("instagram"), Json::array());
  EXPECT_EQ(platforms.at("youtube").size(), 1u);
  EXPECT_EQ(record.at("result").at("problems").size(), 3u);
  EXPECT_TRUE(sites.searches().empty());

  const Json empty = tracker().search_content(" \t ");
  EXPECT_EQ(empty, (Json{{"status", "error"}, {"message", "Enter a news title or a link to search for."}}));
}

}  // namespace
}  // namespace bexlo::tools::content_tracker

namespace bexlo::tools::content_tracker {
namespace {

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(TrackerSettings, DefaultsLeaveTheSearchesOffAndTheLimitsAsDocumented) {
  EnvGuard env;
  for (const char* name : {"SERPER_API_KEY", "BEXLO_TRACKER_SEARCH_URL", "BEXLO_TRACKER_VIDEO_URL",
                           "BEXLO_TRACKER_OUTLET_HANDLE", "BEXLO_TRACKER_TIME_SCALE", "BEXLO_TRACKER_X_DOMAIN"})
    env.set(name, nullptr);
  TrackerConfig c = TrackerConfig::from_settings();
  EXPECT_TRUE(c.api_key.starts_with("YOUR_"));
  EXPECT_EQ(c.search_endpoint, "https://google.serper.dev/search");
  EXPECT_EQ(c.video_base_url, "https://www.youtube.com");
  EXPECT_EQ(c.video_domain(), "youtube.com");
  EXPECT_EQ(c.x_domain, "x.com");
  EXPECT_EQ(c.search_limit, 15s);
  EXPECT_EQ(c.paging_limit, 10s);
  EXPECT_EQ(c.video_limit, 10s);
  EXPECT_EQ(c.page_limit, 5s);

  env.set("BEXLO_TRACKER_VIDEO_URL", "http://127.0.0.1:9/");
  env.set("BEXLO_TRACKER_OUTLET_HANDLE", "BexloHaber");
  env.set("BEXLO_TRACKER_TIME_SCALE", "0.1");
  c = TrackerConfig::from_settings();
  EXPECT_EQ(c.video_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(c.video_domain(), "127.0.0.1:9");
  EXPECT_EQ(c.outlet_handle, "bexlohaber");
  EXPECT_EQ(c.search_limit, 1500ms);
  EXPECT_EQ(c.page_limit, 500ms);
  for (const char* unreadable : {"fast", "-1", "0"}) {
    env.set("BEXLO_TRACKER_TIME_SCALE", unreadable);
    EXPECT_EQ(TrackerConfig::from_settings().search_limit, 15s) << unreadable;
  }
}

TEST(TrackerWorkerDef, TakesItsQueueAndEndsAfterAMinuteIdleByDefault) {
  EnvGuard env;
  env.set("WORKER_IDLE_TIMEOUT", nullptr);
  const Tracker tracker(TrackerConfig{});
  const worker::WorkerDef def = tracker_worker(tracker);
  EXPECT_EQ(def.name, "worker-content-tracker");
  EXPECT_EQ(def.queue, "content_tracker_q");
  ASSERT_EQ(def.tasks.size(), 1u);
  EXPECT_EQ(def.tasks[0].name, "content_tracker.process");
  EXPECT_EQ(worker::idle_timeout_seconds(def), 60);
  env.set("WORKER_IDLE_TIMEOUT", "90");
  EXPECT_EQ(worker::idle_timeout_seconds(def), 90);
}

}  // namespace
}  // namespace bexlo::tools::content_tracker
