#pragma once
// The content tracker: where a news item of the tracked outlet was
// published, searched on four platforms at once. The outlet's web site, its
// X account and Instagram are searched through a web-search API; the video
// platform through its public search results page.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::content_tracker {

struct TrackerConfig {
  std::string outlet_name;
  std::string outlet_handle;  // lower case
  std::string outlet_domain;
  std::string api_key;  // never logged nor put in a message
  std::string search_endpoint;
  std::string video_base_url;  // no trailing slash
  std::string x_domain;
  std::string twitter_domain;
  std::string instagram_domain;
  std::chrono::milliseconds search_limit{15'000};  // the one big web-search request
  std::chrono::milliseconds paging_limit{10'000};  // each page of the paging fallback
  std::chrono::milliseconds video_limit{10'000};   // the video results page
  std::chrono::milliseconds page_limit{5'000};     // an outlet page read for its date

  // From the settings, every time limit multiplied by tracker_time_scale().
  static TrackerConfig from_settings();
  // The video platform's host (without "www."), which watch addresses must contain.
  std::string video_domain() const;
};

struct Post {
  std::string title;
  std::string url;
  std::string snippet;
  double timestamp = 0;  // seconds since 1970 in UTC, 0 when unknown
  std::string date;      // "DD.MM.YYYY" or "Bilinmeyen Tarih"
  Json to_json() const;
};

// One platform's posts, newest first, and, when its search went wrong, a
// sentence for the user saying why the list may be short.
struct PlatformResult {
  std::vector<Post> posts;
  std::string problem;
};

inline constexpr std::array<std::string_view, 4> kPlatforms{"web", "x", "youtube", "instagram"};

class Tracker {
 public:
  using Now = std::function<std::int64_t()>;  // seconds since 1970 in UTC
  explicit Tracker(TrackerConfig config, Now now = {});

  // The whole search as a result record: {"status": "success", "result":
  // {"title", "platforms", "outlet" (the outlet's name), and "problems"
  // (platform to sentence) when a platform's search went wrong}} or
  // {"status": "error", "message"}.
  Json search_content(std::string_view query) const;

  // The text behind the query for a web-search platform ("web", "x", "instagram").
  std::string platform_filter(std::string_view platform) const;
  PlatformResult fetch_serper(std::string_view query, std::string_view platform) const;
  PlatformResult fetch_youtube(std::string_view query) const;
  // The post for one search result item of `platform`, or none when it fails
  // the word or platform test (or is a video older than a year).
  std::optional<Post> process_item(const Json& item, std::string_view query, std::string_view platform) const;

 private:
  PlatformResult search_platform(std::string_view query, std::string_view platform) const;
  std::vector<Post> examine(const std::vector<Json>& items, std::string_view query, std::string_view platform) const;
  std::string page_date(const std::string& url) const;

  TrackerConfig config_;
  Now now_;
};

// The first `time` element's `datetime` attribute in an HTML page, "" when none.
std::string first_time_datetime(std::string_view html);

// The JSON text between "var ytInitialData = " and the first ";</script>"
// after it on the same line; none when the page has no such line.
std::optional<std::string> initial_data_text(std::string_view page);

}  // namespace bexlo::tools::content_tracker
