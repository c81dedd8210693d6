#pragma once
// A small blocking HTTP/1.1 client for loopback and LAN servers, one
// connection per request. The timeout bounds the whole exchange, connecting
// included. Safe to call from any thread (each call has its own io_context).
#include "core/json.h"
#include "net/http.h"
#include "net/multipart_body.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexlo::net {

struct ClientRequest {
  http::verb method = http::verb::get;
  std::string host = "127.0.0.1";  // an IP address or a host name
  std::uint16_t port = 80;
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  std::uint64_t max_response_bytes = 1ull << 30;
};

struct ClientResponse {
  unsigned status = 0;
  http::fields headers;
  std::string body;

  std::string header(std::string_view name) const;  // "" when absent
  Json json() const;                                 // throws nlohmann's parse_error
};

class ClientError : public std::runtime_error {
 public:
  enum class Kind { connect, timeout, exchange };
  ClientError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }
  bool timed_out() const { return kind_ == Kind::timeout; }

 private:
  Kind kind_;
};

// Any HTTP status is a response; a refused connection, a time-out or a
// broken exchange throws ClientError with the method, URL and cause.
ClientResponse http_request(const ClientRequest& request);
// Sends `form` as the body (streamed from its files), with its Content-Type;
// request.body is ignored.
ClientResponse http_request(const ClientRequest& request, const MultipartBody& form);

}  // namespace bexlo::net
