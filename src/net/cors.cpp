#include "net/cors.h"

#include <algorithm>

namespace bexlo::net {

namespace {

constexpr std::string_view kAllMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
constexpr std::string_view kMaxAgeSeconds = "600";

void add_vary_origin(Response& response) {
  auto existing = response.find(http::field::vary);
  if (existing == response.end()) {
    response.set(http::field::vary, "Origin");
  } else if (to_std(existing->value()).find("Origin") == std::string_view::npos) {
    response.set(http::field::vary, std::string(to_std(existing->value())) + ", Origin");
  }
}

}  // namespace

std::vector<std::string> loopback_origins(std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  return {"http://127.0.0.1" + suffix, "http://localhost" + suffix};
}

Cors::Cors(std::vector<std::string> allowed_origins) : allowed_(std::move(allowed_origins)) {}

bool Cors::allows(std::string_view origin) const {
  return std::find(allowed_.begin(), allowed_.end(), origin) != allowed_.end();
}

std::optional<Response> Cors::preflight(const http::request_header<>& request) const {
  if (!enabled() || request.method() != http::verb::options) return std::nullopt;
  auto origin = request.find(http::field::origin);
  if (origin == request.end() || request.find(http::field::access_control_request_method) == request.end()) {
    return std::nullopt;
  }
  if (!allows(to_std(origin->value()))) {
    return text_response(http::status::bad_request, "Disallowed CORS origin");
  }
  Response response = text_response(http::status::ok, "OK");
  response.set(http::field::access_control_allow_origin, origin->value());
  response.set(http::field::access_control_allow_methods, to_beast(kAllMethods));
  auto requested_headers = request.find(http::field::access_control_request_headers);
  if (requested_headers != request.end()) {
    response.set(http::field::access_control_allow_headers, requested_headers->value());
  }
  response.set(http::field::access_control_max_age, to_beast(kMaxAgeSeconds));
  add_vary_origin(response);
  return response;
}

void Cors::decorate(const http::request_header<>& request, Response& response) const {
  if (!enabled()) return;
  auto origin = request.find(http::field::origin);
  if (origin == request.end() || !allows(to_std(origin->value()))) return;
  response.set(http::field::access_control_allow_origin, origin->value());
  add_vary_origin(response);
}

}  // namespace bexlo::net
