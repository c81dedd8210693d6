#pragma once
// A web server on 127.0.0.1 for the page fetch: each path answers a fixed
// raw HTTP response; a path without an answer is held open until the server
// stops, for time limits.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace bexlo::webtest {

class PageServer {
 public:
  // path -> the whole response, head and body.
  explicit PageServer(std::map<std::string, std::string> answers);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url(const std::string& path) const;
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  // The User-Agent of the last request.
  std::string user_agent() const;

  static std::string html(const std::string& body, const std::string& content_type = "text/html; charset=utf-8");

 private:
  void serve();

  std::map<std::string, std::string> answers_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex agent_mutex_;
  std::string user_agent_;
  std::thread thread_;
};

}  // namespace bexlo::webtest
