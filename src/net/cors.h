#pragma once
// Cross-origin rules for browsers: only the listed origins may read answers.
// An empty list turns CORS handling off (no preflight answers, no headers).
#include "net/http.h"
#include "net/response.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::net {

// The origins of the pages that the interface on this machine's `port` serves
// ("http://127.0.0.1:port" and "http://localhost:port"): the servers next to
// it answer them.
std::vector<std::string> loopback_origins(std::uint16_t port);

class Cors {
 public:
  explicit Cors(std::vector<std::string> allowed_origins = {});

  bool enabled() const { return !allowed_.empty(); }
  bool allows(std::string_view origin) const;

  // For a preflight (OPTIONS with Origin and Access-Control-Request-Method):
  // 200 with the Allow-* headers when the origin is allowed, else
  // 400 "Disallowed CORS origin". nullopt for any other request.
  std::optional<Response> preflight(const http::request_header<>& request) const;

  // Adds Access-Control-Allow-Origin and Vary: Origin when the request's
  // Origin is allowed; leaves the response alone otherwise.
  void decorate(const http::request_header<>& request, Response& response) const;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace bexlo::net
