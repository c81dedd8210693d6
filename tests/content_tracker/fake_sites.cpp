#include "content_tracker/fake_sites.h"

namespace bexlo::trackertest {

namespace {

std::string header_of(const net::Request& request, std::string_view name) {
  const auto value = request.header(name);
  return value ? std::string(*value) : "";
}

}  // namespace

FakeSites::FakeSites() {
  net::Router router;
  router.post("/search", [this](net::Request& request) -> net::Task<net::Response> {
    Answer answer{404, "{}", {}};
    {
      std::lock_guard guard(lock_);
      SearchCall call{Json::parse(request.body(), nullptr, false), header_of(request, "X-API-KEY"),
                      header_of(request, "Content-Type")};
      if (call.body.is_discarded()) call.body = nullptr;
      searches_.push_back(call);
      if (play_) answer = play_(call.body);
    }
    if (answer.delay.count() > 0) {
      net::asio::steady_timer timer(co_await net::asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(net::asio::use_awaitable);
    }
    co_return net::text_response(static_cast<net::http::status>(answer.status), answer.body, "application/json");
  });
  router.get("/results", [this](net::Request& request) {
    std::lock_guard guard(lock_);
    results_calls_.push_back({std::string(request.target()), header_of(request, "User-Agent")});
    return net::text_response(net::http::status::ok, results_page_, "text/html; charset=utf-8");
  });
  router.get("/{path...}", [this](net::Request& request) {
    std::lock_guard guard(lock_);
    page_calls_.push_back({std::string(request.target()), header_of(request, "User-Agent")});
    const auto it = pages_.find(std::string(request.path()));
    if (it == pages_.end()) return net::not_found_response();
    return net::text_response(net::http::status::ok, it->second, "text/html; charset=utf-8");
  });
  server_ = std::make_unique<net::Server>(loop_, std::move(router), net::ServerOptions{});
  thread_ = std::thread([this] { loop_.run(); });
}

FakeSites::~FakeSites() {
  loop_.stop();
  thread_.join();
  server_.reset();
}

void FakeSites::on_search(SearchPlay play) {
  std::lock_guard guard(lock_);
  play_ = std::move(play);
}

void FakeSites::set_results_page(std::string html) {
  std::lock_guard guard(lock_);
  results_page_ = std::move(html);
}

void FakeSites::set_page(const std::string& path, std::string html) {
  std::lock_guard guard(lock_);
  pages_[path] = std::move(html);
}

std::string FakeSites::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
std::string FakeSites::base_url() const { return "http://" + host(); }

std::vector<FakeSites::SearchCall> FakeSites::searches() const {
  std::lock_guard guard(lock_);
  return searches_;
}
std::vector<FakeSites::PageCall> FakeSites::results_calls() const {
  std::lock_guard guard(lock_);
  return results_calls_;
}
std::vector<FakeSites::PageCall> FakeSites::page_calls() const {
  std::lock_guard guard(lock_);
  return page_calls_;
}

std::string FakeSites::search_answer(const Json& organic, const Json& videos) {
  return Json{{"searchParameters", {{"engine", "google"}}}, {"organic", organic}, {"videos", videos}}.dump();
}

std::string FakeSites::results_page(const Json& initial_data) {
  // As the platform writes it: other scripts around, the data on one line.
  return "<!DOCTYPE html><html><head><script>var ytcfg = {\"a\": 1};</script>\n"
         "<script nonce=\"x\">var ytInitialData = " +
         initial_data.dump() + ";</script><script>var later = 2;</script>\n</head><body></body></html>\n";
}

Json FakeSites::initial_data(const Json& video_renderers) {
  Json contents = Json::array();
  contents.push_back({{"adSlotRenderer", {{"id", "ad"}}}});
  for (const Json& video : video_renderers) contents.push_back({{"videoRenderer", video}});
  return {{"contents",
           {{"twoColumnSearchResultsRenderer",
             {{"primaryContents",
               {{"sectionListRenderer",
                 {{"contents", Json::array({{{"itemSectionRenderer", {{"contents", contents}}}}})}}}}}}}}}};
}

}  // namespace bexlo::trackertest
