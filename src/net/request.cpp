/*
 * Gives handlers read access to a request's header, route parameters and query. The query is
 * parsed once, on construction, while target, path and header values are views into the stored
 * header and last only as long as it does.
 */
#include "net/request.h"

#include <stdexcept>

namespace bexlo::net {

Request::Request(http::request_header<> header, PathParams params)
    : header_(std::move(header)), params_(std::move(params)) {
  std::string_view full = target();
  std::size_t question = full.find('?');
  // Only the first '?' splits: "/a?x=1?y" passes "x=1?y" on. Without one, query_ stays empty.
  if (question != std::string_view::npos) query_ = parse_query(full.substr(question + 1));
}

std::string_view Request::target() const {
  auto target = header_.target();
  return {target.data(), target.size()};
}

std::string_view Request::path() const {
  std::string_view full = target();
  // With no '?', find gives npos and substr returns the whole target.
  return full.substr(0, full.find('?'));
}

std::optional<std::string_view> Request::header(http::field name) const {
  auto found = header_.find(name);
  if (found == header_.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto found = header_.find(beast::string_view(name.data(), name.size()));
  if (found == header_.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  // The reference returned above points into params_, so set_params invalidates it.
  throw std::out_of_range("the route has no path parameter " + std::string(name));
}

std::optional<std::string> Request::query(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace bexlo::net
