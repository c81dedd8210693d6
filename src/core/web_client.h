#pragma once
// Outbound HTTP(S) through libcurl for tools that talk to web services and
// pages: one request per call, a time limit over the whole exchange, only
// http and https (redirects included). Safe to call from many threads at once.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexlo::web {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  std::chrono::milliseconds time_limit{10'000};
  bool follow_redirects = false;
  std::uint64_t max_body_bytes = 32ull << 20;
};

struct Response {
  long status = 0;
  std::string body;
  std::string content_type;  // "" when the server sent none
};

// Thrown when no answer came: no connection, the time limit passed, or the
// answer broke off or was too large. The message names the method and the
// address (never a header value) and the cause.
class WebError : public std::runtime_error {
 public:
  WebError(const std::string& message, bool timed_out) : std::runtime_error(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// Any HTTP status is an answer; see WebError for the rest.
Response send(const Request& request);

// `text` percent-encoded for a query parameter: everything but letters,
// digits and "-._~" becomes %XX of its UTF-8 bytes.
std::string percent_encode(std::string_view text);

}  // namespace bexlo::web
