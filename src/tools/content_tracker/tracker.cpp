/*
 * Runs one query against four platforms and gathers what passes the tests into a single JSON
 * record. search_content starts a thread for each platform; that thread goes through
 * fetch_youtube, which reads a results page, or fetch_serper, which posts to a search API. Both
 * turn their finds into items with the same fields and hand them to examine, which runs
 * process_item on several threads and then merges duplicates and sorts. The Tracker's methods are
 * const and share just config_ and now_, so they take no lock, but now_ must bear being called
 * from several threads at once.
 */
#include "tools/content_tracker/tracker.h"

#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/web_client.h"
#include "tools/content_tracker/date_reader.h"
#include "unicode/unicode.h"

namespace bexlo::tools::content_tracker {

namespace {

constexpr const char* kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
constexpr const char* kPastYearByDate = "qdr:y,sbd:1";
// Counts for one call of examine, not for the process: with four platforms examined at once, up to
// 20 of these threads can run.
constexpr int kItemThreads = 5;
// Ten pages of 10 results ask for as many as the single request for 100.
constexpr int kLastPage = 10;
constexpr std::int64_t kYear = 365LL * 86400;

std::chrono::milliseconds scaled(std::chrono::milliseconds limit, double scale) {
  // The product is cut to whole milliseconds and then raised to at least 1, so a small or zero
  // scale cannot give a limit of zero: 5000 ms at 0.0001 is 0.5, cut to 0, raised to 1.
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(limit.count() * scale)));
}

// A missing field, a null and a value of another type all read as "", so one odd field does not
// cost the whole item.
std::string text_of(const Json& item, const char* name) {
  const auto it = item.find(name);
  if (it == item.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The words of `text` split at white space (any Unicode space, so a pasted
// no-break space separates words too).
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::u32string word;
  // Works on code points, not bytes, because a space such as the no-break space takes several
  // bytes in UTF-8.
  for (const char32_t c : unicode::decode(text)) {
    if (unicode::is_space(c)) {
      // The test for an empty word keeps runs of spaces and leading spaces from giving empty
      // words.
      if (!word.empty()) words.push_back(unicode::encode(word));
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no space after it to push it, so it is added here.
  if (!word.empty()) words.push_back(unicode::encode(word));
  return words;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Whether an http(s) address is served by the outlet's own host (or one of
// its subdomains). A result is listed when its address merely contains the
// domain, but its page is read only from the outlet itself: otherwise a
// crafted result ("https://elsewhere/?outlet.example", or
// "https://outlet.example@elsewhere/") would make the worker fetch any address.
bool served_by(std::string_view url, std::string_view domain) {
  std::string lowered(url);
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A view into `lowered`, which therefore must stay alive and unchanged until the return.
  std::string_view rest(lowered);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) return false;  // no user parts
  std::string wanted(domain);
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (wanted.empty()) return false;
  // A domain without a port matches the host whatever its port.
  if (wanted.find(':') == std::string::npos) {
    // "outlet.example:8080" becomes "outlet.example". When the domain itself names a port this
    // step is skipped, and the port has to match too.
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos)
      authority = authority.substr(0, colon);
  }
  // A host may be written with a final dot for the DNS root, so "outlet.example." is the same
  // host.
  if (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
  // The dot put before the domain limits the match to real subdomains: "news.outlet.example"
  // passes, "notoutlet.example" does not.
  return authority == wanted || authority.ends_with("." + wanted);
}

// Appends the objects of `answer[name]` when it is a list.
std::size_t take_items(const Json& answer, const char* name, std::vector<Json>& items) {
  if (!answer.is_object()) return 0;
  const auto it = answer.find(name);
  if (it == answer.end() || !it->is_array()) return 0;
  std::size_t taken = 0;
  for (const Json& element : *it) {
    if (element.is_object()) {
      items.push_back(element);
      ++taken;
    }
  }
  // Elements that are not objects are not counted. fetch_serper stops paging on a count of zero,
  // so a page holding nothing usable ends the paging too.
  return taken;
}

// A web-search answer that is not JSON; the message says so without the body.
struct AnswerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A type of its own lets no_answer_problem tell a garbled answer from a failed connection. The
// parser's own message is dropped because it quotes the text it stopped at.
Json parse_answer(const web::Response& response) {
  try {
    return Json::parse(response.body);
  } catch (const Json::parse_error&) {
    throw AnswerError("the answer is not JSON (" + std::to_string(response.body.size()) + " bytes)");
  }
}

// One post per address, a later one in place of an earlier one, then newest first.
std::vector<Post> unique_newest_first(std::vector<Post> posts) {
  std::vector<Post> unique;
  std::map<std::string, std::size_t> index;
  for (Post& post : posts) {
    // `index` maps an address to its place in `unique`. emplace copies the address before the post
    // is moved away, and leaves an existing entry as it is, so a repeat finds the place of the
    // first post and overwrites it there.
    const auto [it, added] = index.emplace(post.url, unique.size());
    if (added) {
      unique.push_back(std::move(post));
    } else {
      unique[it->second] = std::move(post);
    }
  }
  // Stable, so posts with equal times keep the order of the search. Unknown dates have timestamp 0
  // and therefore come after the posts with a later time.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Post& a, const Post& b) { return a.timestamp > b.timestamp; });
  return unique;
}

// Gives only the middle of a sentence; fetch_serper and search_content put their own words around
// it. The exception's own text goes to the log instead. Whatever is neither a timeout nor an
// AnswerError counts as not reached.
std::string no_answer_problem(const std::exception& e) {
  if (const auto* web_error = dynamic_cast<const web::WebError*>(&e); web_error && web_error->timed_out())
    return "did not answer in time";
  if (dynamic_cast<const AnswerError*>(&e) != nullptr) return "answered with something that is not a search result";
  return "could not be reached";
}

}  // namespace

TrackerConfig TrackerConfig::from_settings() {
  TrackerConfig config;
  config.outlet_name = settings::tracker_outlet_name();
  config.outlet_handle = settings::tracker_outlet_handle();
  config.outlet_domain = settings::tracker_outlet_domain();
  config.api_key = settings::tracker_search_api_key();
  config.search_endpoint = settings::tracker_search_endpoint();
  config.video_base_url = settings::tracker_video_base_url();
  config.x_domain = settings::tracker_x_domain();
  config.twitter_domain = settings::tracker_twitter_domain();
  config.instagram_domain = settings::tracker_instagram_domain();
  const double scale = settings::tracker_time_scale();
  // The limits still hold the defaults from the struct here, so a scale of 2 turns the 15,000 ms
  // of the big search into 30,000 ms.
  config.search_limit = scaled(config.search_limit, scale);
  config.paging_limit = scaled(config.paging_limit, scale);
  config.video_limit = scaled(config.video_limit, scale);
  config.page_limit = scaled(config.page_limit, scale);
  return config;
}

std::string TrackerConfig::video_domain() const {
  std::string_view host = video_base_url;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

Json Post::to_json() const {
  return Json{{"title", title}, {"url", url}, {"snippet", snippet}, {"timestamp", timestamp}, {"date", date}};
}

Tracker::Tracker(TrackerConfig config, Now now) : config_(std::move(config)), now_(std::move(now)) {
  // An empty function means the system clock; after the constructor now_ can be called without a
  // check.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

// Only "web" and "x" are tied to a site here. The Instagram text merely names the outlet, so
// process_item has to sort out foreign results by address and wording. A platform not named here
// gets an empty filter.
std::string Tracker::platform_filter(std::string_view platform) const {
  if (platform == "web") return "site:" + config_.outlet_domain;
  if (platform == "x") {
    return "site:" + config_.x_domain + "/" + config_.outlet_handle + " OR site:" + config_.twitter_domain + "/" +
           config_.outlet_handle;
  }
  if (platform == "instagram") return config_.outlet_name + " instagram";
  return "";
}

// Gives the attribute's raw text, which process_item still has to parse. A failed request, a
// status other than 200 and a page without a date all give "", and the caller then keeps the date
// of the search result.
std::string Tracker::page_date(const std::string& url) const {
  web::Request request;
  request.url = url;
  request.headers = {{"User-Agent", kUserAgent}};
  request.time_limit = config_.page_limit;
  request.follow_redirects = true;
  // Caught here because an exception passed on to examine would drop the whole post over a date
  // that could not be read.
  try {
    const web::Response page = web::send(request);
    if (page.status != 200) return "";
    return first_time_datetime(page.body);
  } catch (const std::exception& e) {
    log::warn("Could not read the date of {}: {}", url, e.what());
    return "";
  }
}

std::optional<Post> Tracker::process_item(const Json& item, std::string_view query, std::string_view platform) const {
  Post post;
  post.title = text_of(item, "title");
  post.snippet = text_of(item, "snippet");
  post.url = text_of(item, "link");
  std::string date = text_of(item, "date");

  // Title, snippet and query go through the same lowering; a different one on either side would
  // make equal words differ.
  const std::string title = unicode::tr_lower(post.title);
  const std::string snippet = unicode::tr_lower(post.snippet);
  const bool with_snippet = platform == "x" || platform == "instagram";
  // The space keeps a word from matching across the seam: a title ending in "ab" and a snippet
  // starting with "cd" do not contain "bc".
  const std::string searched = with_snippet ? title + " " + snippet : title;
  // Every word must occur, in any order and also inside longer words: "art" is found in "party".
  // This test comes before the platform tests so that a result with the wrong words never causes a
  // page request.
  for (const std::string& word : words_of(unicode::tr_lower(query))) {
    if (!contains(searched, word)) return std::nullopt;
  }

  if (platform == "web") {
    if (!contains(post.url, config_.outlet_domain)) return std::nullopt;
    if (served_by(post.url, config_.outlet_domain)) {
      // The date on the outlet's page wins over the one the search gave.
      if (std::string stamped = page_date(post.url); !stamped.empty()) date = std::move(stamped);
    }
  } else if (platform == "youtube") {
    if (!contains(post.url, config_.video_domain())) return std::nullopt;
  } else if (platform == "instagram") {
    if (!contains(post.url, config_.instagram_domain)) return std::nullopt;
    // Keeps addresses of single posts and reels; a profile page, for one, is dropped.
    if (!contains(post.url, "/p/") && !contains(post.url, "/reel/")) return std::nullopt;
    const std::string name = unicode::tr_lower(config_.outlet_name);
    const auto names_outlet = [&](const std::string& text) {
      // The name is lowered to suit the lowered texts, while the handle is compared as configured
      // and so has to be lower case already.
      return contains(text, name) || contains(text, config_.outlet_handle);
    };
    if (!names_outlet(title) && !names_outlet(snippet)) return std::nullopt;
  } else if (platform == "x") {
    // Either of the two domains will do, but the handle must follow it directly in the address.
    if (!contains(post.url, config_.x_domain + "/" + config_.outlet_handle) &&
        !contains(post.url, config_.twitter_domain + "/" + config_.outlet_handle))
      return std::nullopt;
  }

  const std::int64_t now = now_();
  const ItemDate when = date.empty() ? ItemDate{} : parse_date(date, now);
  // A video of unknown date is kept; without known() its timestamp of 0 would count as far too
  // old. With now at 1,800,000,000 the limit is 1,768,464,000, and a video of exactly that second
  // still stays.
  if (platform == "youtube" && when.known() && when.timestamp < static_cast<double>(now - kYear)) return std::nullopt;
  post.timestamp = when.timestamp;
  post.date = when.date;
  return post;
}

std::vector<Post> Tracker::examine(const std::vector<Json>& items, std::string_view query,
                                   std::string_view platform) const {
  // One slot for each item, made before the threads start, so that they write to separate elements
  // without a lock. The slots also keep the search order whichever thread finishes first, and
  // unique_newest_first needs that order to know which duplicate came later.
  std::vector<std::optional<Post>> checked(items.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    // The atomic increment gives each index to one thread. A thread that is done with a quick item
    // takes the next at once, while another may still wait for a page.
    for (std::size_t i = next++; i < items.size(); i = next++) {
      // An exception that left a thread's function would end the process. Caught here, it leaves
      // this item's slot empty and the thread goes on.
      try {
        checked[i] = process_item(items[i], query, platform);
      } catch (const std::exception& e) {
        log::warn("Could not check a {} result: {}", platform, e.what());
      }
    }
  };
  std::vector<std::jthread> threads;
  // No items means no threads, and fewer than five items means one thread for each.
  const std::size_t count = std::min<std::size_t>(kItemThreads, items.size());
  for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
  // Has to come before `checked` is read, as the threads may still be writing to it.
  threads.clear();  // joins
  std::vector<Post> posts;
  for (auto& post : checked) {
    if (post) posts.push_back(std::move(*post));
  }
  return unique_newest_first(std::move(posts));
}

PlatformResult Tracker::fetch_serper(std::string_view query, std::string_view platform) const {
  PlatformResult result;
  // A key that still starts with "YOUR_" counts as not set. Either way no request is sent, and the
  // user gets the reason.
  if (config_.api_key.empty() || config_.api_key.starts_with("YOUR_")) {
    result.problem = "No web-search API key is set (the setting SERPER_API_KEY), so this platform was not searched.";
    return result;
  }
  const std::string filter = platform_filter(platform);
  const std::string q = std::string(query) + " " + filter;
  const auto ask = [&](Json body, std::chrono::milliseconds limit) {
    web::Request request;
    request.method = "POST";
    request.url = config_.search_endpoint;
    request.headers = {{"X-API-KEY", config_.api_key}, {"Content-Type", "application/json"}};
    request.body = body.dump();
    request.time_limit = limit;
    return web::send(request);
  };
  std::vector<Json> items;
  try {
    const web::Response first = ask(Json{{"q", q}, {"num", 100}, {"tbs", kPastYearByDate}}, config_.search_limit);
    // Another status is not yet a problem: `items` stays empty and the paging below makes its own
    // attempt. A timeout or an answer that is not JSON throws instead and skips the paging.
    if (first.status == 200) {
      const Json answer = parse_answer(first);
      take_items(answer, "organic", items);
      take_items(answer, "videos", items);
    }
    // Some service plans give only 10 results per request: page through them.
    if (items.empty()) {
      for (int page = 1; page <= kLastPage; ++page) {
        const web::Response answer =
            ask(Json{{"q", q}, {"num", 10}, {"page", page}, {"tbs", kPastYearByDate}}, config_.paging_limit);
        if (answer.status != 200) {
          // A refusal is reported only when nothing was found. If page 4 is refused, the results
          // of pages 1 to 3 stand without a remark.
          if (items.empty()) {
            result.problem = "The web-search service refused the search (HTTP " + std::to_string(answer.status) + ").";
          }
          break;
        }
        const Json found = parse_answer(answer);
        const std::size_t taken = take_items(found, "organic", items) + take_items(found, "videos", items);
        // A page without results means the list has ended, which saves the requests for the
        // remaining pages.
        if (taken == 0) break;
      }
    }
  } catch (const std::exception& e) {
    // What was collected before the failure stays in `items` and is examined below: a timeout on
    // page 4 still leaves the results of pages 1 to 3, together with the warning in `problem`.
    log::error("Serper API Error for {}: {}", filter, e.what());
    result.problem = "The web-search service " + no_answer_problem(e) + "; the list may be incomplete.";
  }
  result.posts = examine(items, query, platform);
  return result;
}

PlatformResult Tracker::fetch_youtube(std::string_view query) const {
  PlatformResult result;
  web::Request request;
  request.url = config_.video_base_url +
                "/results?search_query=" + web::percent_encode(std::string(query) + " " + config_.outlet_name) +
                "&sp=CAI%253D";
  request.headers = {{"User-Agent", kUserAgent}};
  request.time_limit = config_.video_limit;
  request.follow_redirects = true;
  // A failed request is not caught here; the exception reaches the platform's thread in
  // search_content, which turns it into the problem sentence.
  const web::Response page = web::send(request);
  const auto data_text = initial_data_text(unicode::encode(unicode::decode(page.body)));
  if (!data_text) return result;
  // Parses without exceptions: broken text gives a discarded value, which is tested next.
  const Json data = Json::parse(*data_text, nullptr, false);
  if (data.is_discarded()) {
    result.problem = "The video platform's results page could not be read.";
    return result;
  }
  std::vector<Json> videos;
  // A missing field gives "", but a field that is there in another shape makes at() throw, which
  // ends the walk in the catch below.
  const auto first_run = [](const Json& node, const char* name) -> std::string {
    const auto it = node.find(name);
    if (it == node.end()) return "";
    return it->at("runs").at(0).at("text").get<std::string>();
  };
  try {
    // On this const value at() throws for a missing key or index, so a change at any level of the
    // layout lands in the catch.
    const Json& list = data.at("contents")
                           .at("twoColumnSearchResultsRenderer")
                           .at("primaryContents")
                           .at("sectionListRenderer")
                           .at("contents")
                           .at(0)
                           .at("itemSectionRenderer")
                           .at("contents");
    for (const Json& element : list) {
      // The list also holds entries that are not videos; they are passed over.
      if (!element.is_object() || !element.contains("videoRenderer")) continue;
      const Json& video = element.at("videoRenderer");
      const std::string title = first_run(video, "title");
      const std::string channel = first_run(video, "ownerText");
      std::string date;
      if (const auto it = video.find("publishedTimeText"); it != video.end())
        date = it->at("simpleText").get<std::string>();
      std::string snippet;
      if (const auto it = video.find("detailedMetadataSnippets"); it != video.end())
        snippet = first_run(it->at(0), "snippetText");
      const std::string id = video.at("videoId").get<std::string>();
      // The search covers all channels, so only videos whose channel name equals the outlet's
      // exactly are kept.
      if (channel != config_.outlet_name) continue;
      // Uses the field names that process_item reads from the web-search items, so both sources
      // share the same tests.
      videos.push_back(Json{
          {"title", title}, {"link", config_.video_base_url + "/watch?v=" + id}, {"snippet", snippet}, {"date", date}});
    }
  } catch (const Json::exception& e) {
    // An unexpected layout ends the walk; what was found so far counts.
    log::warn("The video results page changed its layout: {}", e.what());
  }
  result.posts = examine(videos, query, "youtube");
  return result;
}

PlatformResult Tracker::search_platform(std::string_view query, std::string_view platform) const {
  if (platform == "youtube") return fetch_youtube(query);
  return fetch_serper(query, platform);
}

Json Tracker::search_content(std::string_view raw_query) const {
  try {
    const std::string query(text::trim(raw_query));
    if (query.empty()) return Json{{"status", "error"}, {"message", "Enter a news title or a link to search for."}};
    std::array<PlatformResult, kPlatforms.size()> found;
    {
      // The inner block is what waits: the threads are joined when the vector goes out of scope,
      // before `found` is read. Each thread writes only to its own element.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
        // `i` is copied because the loop changes it while the threads run; what is captured by
        // reference outlives the join.
        threads.emplace_back([&, i] {
          const std::string_view platform = kPlatforms[i];
          // Keeps a failure to its own platform: the other three still deliver, and the answer as
          // a whole remains a success.
          try {
            found[i] = search_platform(query, platform);
          } catch (const std::exception& e) {
            log::error("{} generated an exception: {}", platform, e.what());
            found[i] = {};
            found[i].problem = "The search of this platform failed: " + no_answer_problem(e) + ".";
          }
        });
      }
    }
    Json platforms = Json::object();
    Json problems = Json::object();
    for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
      Json list = Json::array();
      for (const Post& post : found[i].posts) list.push_back(post.to_json());
      // Each platform gets a list, even an empty one, while `problems` names just those with
      // something to report.
      platforms[std::string(kPlatforms[i])] = std::move(list);
      if (!found[i].problem.empty()) problems[std::string(kPlatforms[i])] = found[i].problem;
    }
    // The outlet's name labels the result view's tabs.
    Json result{{"title", query}, {"platforms", std::move(platforms)}, {"outlet", config_.outlet_name}};
    if (!problems.empty()) result["problems"] = std::move(problems);
    return Json{{"status", "success"}, {"result", std::move(result)}};
  } catch (const std::exception& e) {
    // Reached by failures outside the platform threads, such as a thread that cannot be started;
    // those already running are joined before this point.
    log::error("The content search failed: {}", e.what());
    return Json{{"status", "error"}, {"message", e.what()}};
  }
}

std::string first_time_datetime(std::string_view html) {
  // The deleter frees the whole parse tree on every return. The attribute's text belongs to that
  // tree, and the returned string is a copy of it.
  std::unique_ptr<GumboOutput, void (*)(GumboOutput*)> output(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()),
      [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
  // Depth first in document order, without recursion: pages can nest deeply.
  std::vector<const GumboNode*> pending{output->document};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    // Text and comment nodes have no children, and the union `v` holds an element or document only
    // for the types let through here.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT && node->type != GUMBO_NODE_TEMPLATE)
      continue;
    if (node->type != GUMBO_NODE_DOCUMENT && node->v.element.tag == GUMBO_TAG_TIME) {
      const GumboAttribute* attribute = gumbo_get_attribute(&node->v.element.attributes, "datetime");
      // The first `time` element decides: without the attribute the answer is "", and later ones
      // are not looked at.
      return attribute != nullptr ? attribute->value : "";
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    // Pushed last to first because the stack gives back the newest entry: children A, B, C go in
    // as C, B, A and A comes out first. The decrement inside the test also suits an unsigned index
    // with zero children.
    for (unsigned int i = children.length; i-- > 0;) pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
  return "";
}

std::optional<std::string> initial_data_text(std::string_view page) {
  static constexpr std::string_view kStart = "var ytInitialData = ";
  static constexpr std::string_view kEnd = ";</script>";
  // A start marker whose line lacks the end marker is skipped and the search goes on behind it.
  for (std::size_t at = page.find(kStart); at != std::string_view::npos; at = page.find(kStart, at + 1)) {
    const std::size_t begin = at + kStart.size();
    // On a last line without a line break find gives npos, which min turns into the page's size.
    const std::size_t line_end = std::min(page.find('\n', begin), page.size());
    // Cutting the page at the line's end keeps the end marker from being found on a later line,
    // while positions still count from the page's start. For `var ytInitialData =
    // {"a":1};</script>` begin is 20 and end is 27, which gives `{"a":1}` without the semicolon.
    const std::size_t end = page.substr(0, line_end).find(kEnd, begin);
    if (end != std::string_view::npos) return std::string(page.substr(begin, end - begin));
  }
  return std::nullopt;
}

}  // namespace bexlo::tools::content_tracker
