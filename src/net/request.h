#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/form.h"
#include "net/http.h"
#include "net/url.h"

namespace bexlo::net {

// Path parameters of the matched route, percent-decoded, in pattern order.
using PathParams = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  explicit Request(http::request_header<> header, PathParams params = {});

  http::verb method() const { return header_.method(); }
  std::string_view target() const;
  std::string_view path() const;  // the target before '?', still percent-encoded
  const http::request_header<>& headers() const { return header_; }
  std::optional<std::string_view> header(http::field name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // Throws std::out_of_range when the route pattern has no such parameter.
  const std::string& param(std::string_view name) const;
  const PathParams& params() const { return params_; }
  void set_params(PathParams params) { params_ = std::move(params); }

  // The first value of a query parameter, decoded.
  std::optional<std::string> query(std::string_view name) const;
  const QueryParams& query_params() const { return query_; }

  // The body of a BodyKind::small route.
  const std::string& body() const { return body_; }
  std::string& body() { return body_; }

  // The form of a BodyKind::form route: empty when the body was neither
  // multipart/form-data nor urlencoded.
  Form& form() { return form_; }
  // The peer's address (unspecified when unknown, as in tests that build
  // requests by hand).
  const asio::ip::address& remote_address() const { return remote_; }
  void set_remote_address(asio::ip::address address) { remote_ = std::move(address); }
  const Form& form() const { return form_; }

 private:
  http::request_header<> header_;
  PathParams params_;
  QueryParams query_;
  std::string body_;
  Form form_;
  asio::ip::address remote_;
};

}  // namespace bexlo::net
