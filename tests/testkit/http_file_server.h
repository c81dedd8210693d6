#pragma once
// A small HTTP/1.1 server on 127.0.0.1 that serves files from memory, for
// testing downloads: byte ranges, cut or stalled transfers, redirects and
// extra headers per path. One request per connection.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bexlo::testkit {

class HttpFileServer {
 public:
  struct Route {
    std::string body;
    int status = 200;
    bool ranges = true;                          // answers "Range: bytes=N-" with 206
    std::optional<std::size_t> cut_after;        // closes the connection after this many body bytes
    bool stall = false;                          // after cut_after bytes, keeps the connection open, silent
    std::string location;                        // sent as Location (for 3xx answers)
    std::map<std::string, std::string> headers;  // extra headers

    static Route file(std::string body) {
      Route r;
      r.body = std::move(body);
      return r;
    }
    static Route redirect(std::string location) {
      Route r;
      r.status = 302;
      r.location = std::move(location);
      return r;
    }
    Route without_ranges() const {
      Route r = *this;
      r.ranges = false;
      return r;
    }
    Route cut(std::size_t bytes) const {
      Route r = *this;
      r.cut_after = bytes;
      return r;
    }
    Route stalled(std::size_t bytes) const {
      Route r = cut(bytes);
      r.stall = true;
      return r;
    }
    Route header(const std::string& name, const std::string& value) const {
      Route r = *this;
      r.headers[name] = value;
      return r;
    }
  };

  HttpFileServer();
  ~HttpFileServer();
  HttpFileServer(const HttpFileServer&) = delete;
  HttpFileServer& operator=(const HttpFileServer&) = delete;

  void set(const std::string& path, Route route);
  std::string url(const std::string& path) const;
  std::string base_url() const;
  // GET requests for path so far, and the Range header of each ("" when none).
  int gets(const std::string& path) const;
  std::vector<std::string> ranges(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;
  std::condition_variable stop_wake_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::vector<std::string>> seen_ranges_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace bexlo::testkit
