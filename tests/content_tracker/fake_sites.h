#pragma once
// Local stand-ins, on 127.0.0.1, for everything the content tracker talks
// to: the web-search API (each answer played by the test, delays included),
// the video platform's results page, and the outlet's article pages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "net/server.h"

namespace bexlo::trackertest {

class FakeSites {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};  // held back this long before answering
  };
  using SearchPlay = std::function<Answer(const Json& request)>;
  struct SearchCall {
    Json body;            // as sent; null when it was not JSON
    std::string api_key;  // the X-API-KEY header
    std::string content_type;
  };
  struct PageCall {
    std::string target;  // path and query, as sent
    std::string user_agent;
  };

  FakeSites();
  ~FakeSites();
  FakeSites(const FakeSites&) = delete;
  FakeSites& operator=(const FakeSites&) = delete;

  void on_search(SearchPlay play);
  // The whole video results page (GET /results).
  void set_results_page(std::string html);
  // GET path answers html with 200.
  void set_page(const std::string& path, std::string html);

  std::string base_url() const;  // http://127.0.0.1:<port>
  std::string host() const;      // 127.0.0.1:<port>
  std::string search_url() const { return base_url() + "/search"; }

  std::vector<SearchCall> searches() const;
  std::vector<PageCall> results_calls() const;
  std::vector<PageCall> page_calls() const;

  // {"organic": [...], "videos": [...]} as the service answers.
  static std::string search_answer(const Json& organic, const Json& videos = Json::array());
  // A results page that embeds `initial_data` the way the video platform does.
  static std::string results_page(const Json& initial_data);
  // ytInitialData holding these videoRenderer objects.
  static Json initial_data(const Json& video_renderers);

 private:
  mutable std::mutex lock_;
  SearchPlay play_;
  std::string results_page_;
  std::map<std::string, std::string> pages_;
  std::vector<SearchCall> searches_;
  std::vector<PageCall> results_calls_;
  std::vector<PageCall> page_calls_;
  net::asio::io_context loop_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

}  // namespace bexlo::trackertest
