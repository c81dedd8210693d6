/*
 * Turns route patterns into lists of segments when routes are registered, and later walks those
 * lists to pick the route for a request. Patterns and request paths go through the same
 * split_path, so both agree on what a segment is; only request segments are then percent-decoded.
 * A Match points into the route table, so adding a route while one is in use can leave its pointer
 * dangling.
 */
#include "net/router.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "net/url.h"

namespace bexlo::net {

namespace {

// The path must start with '/', since the first character is dropped unchecked; both callers test
// this first. The views point into the argument. "/" gives one empty segment and "/a/" gives "a"
// and "", so a trailing slash makes a different path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  path.remove_prefix(1);  // the leading '/'
  for (;;) {
    std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Sees decoded text, so "%2E%2E" and "a%2Fb", which split_path takes for ordinary segments, are
// refused here.
bool usable_as_param(const std::string& segment) {
  return !segment.empty() && segment != "." && segment != ".." && segment.find('/') == std::string::npos &&
         segment.find('\0') == std::string::npos;
}

// May leave some entries in params even when it returns false, so callers pass a fresh PathParams
// for each route.
bool match_segments(const Router::Route& route, const std::vector<std::string>& path, PathParams& params) {
  std::size_t i = 0;
  for (const auto& segment : route.segments) {
    switch (segment.kind) {
      case Router::Segment::Kind::literal:
        if (i >= path.size() || path[i] != segment.text) return false;
        ++i;
        break;
      case Router::Segment::Kind::param:
        if (i >= path.size() || !usable_as_param(path[i])) return false;
        params.emplace_back(segment.text, path[i]);
        ++i;
        break;
      case Router::Segment::Kind::rest: {
        if (i >= path.size()) return false;
        std::string joined;
        for (; i < path.size(); ++i) {
          if (!usable_as_param(path[i])) return false;
          // An empty joined can only mean the first segment, because empty segments were refused
          // just above. For /vendor/{path...}, "/vendor/a/b.js" gives "a/b.js".
          if (!joined.empty()) joined += '/';
          joined += path[i];
        }
        params.emplace_back(segment.text, std::move(joined));
        break;
      }
    }
  }
  // Segments left over mean the path is longer than the pattern.
  return i == path.size();
}

}  // namespace

void Router::add(http::verb method, std::string_view pattern, Handler handler, BodyKind body) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must start with '/': " + std::string(pattern));
  }
  if (!handler) throw std::invalid_argument("route " + std::string(pattern) + " has no handler");
  Route route{method, std::string(pattern), {}, std::move(handler), body, {}};
  std::vector<std::string_view> parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      // "{...}" has no name before the dots, so it is not taken as a rest parameter and fails the
      // character check below.
      bool rest = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (rest) name.remove_suffix(3);
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                              std::string_view::npos) {
        throw std::invalid_argument("bad parameter in route pattern " + std::string(pattern));
      }
      if (rest && i + 1 != parts.size()) {
        throw std::invalid_argument("{" + std::string(name) + "...} must end the pattern " + std::string(pattern));
      }
      route.segments.push_back({rest ? Segment::Kind::rest : Segment::Kind::param, std::string(name)});
    } else {
      // Catches half-written parameters such as "a{id}". Literals are compared with decoded
      // segments, so a pattern has to spell them decoded: "/a b" matches "/a%20b".
      if (part.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("bad literal in route pattern " + std::string(pattern));
      }
      route.segments.push_back({Segment::Kind::literal, std::string(part)});
    }
  }
  // Stored only after the whole pattern has passed, so a throw leaves the table unchanged.
  routes_.push_back(std::move(route));
}

void Router::add(http::verb method, std::string_view pattern, PlainHandler handler, BodyKind body) {
  // Must be checked before wrapping: the lambda below is never an empty Handler, so the other
  // overload would accept a null function.
  if (!handler) throw std::invalid_argument("route " + std::string(pattern) + " has no handler");
  // The coroutine reads the handler from the closure kept in the Route, so the route has to
  // outlive the call.
  add(method, pattern,
      Handler([handler = std::move(handler)](Request& request) -> Task<Response> { co_return handler(request); }),
      body);
}

void Router::websocket(std::string_view pattern, WebSocketHandler handler) {
  if (!handler) throw std::invalid_argument("route " + std::string(pattern) + " has no handler");
  add(http::verb::get, pattern, PlainHandler([](Request&) { return not_found_response(); }));
  routes_.back().websocket = std::move(handler);
}

namespace {

// The path's segments percent-decoded; nothing for a path that is not
// absolute or holds a bad escape.
std::optional<std::vector<std::string>> decoded_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> decoded;
  for (std::string_view raw : split_path(path)) {
    auto segment = percent_decode(raw);
    if (!segment) return std::nullopt;
    decoded.push_back(std::move(*segment));
  }
  return decoded;
}

}  // namespace

Router::Match Router::match_websocket(std::string_view path) const {
  Match result;
  const auto segments = decoded_segments(path);
  if (!segments) return result;
  const std::vector<std::string>& decoded = *segments;
  for (const Route& route : routes_) {
    if (!route.websocket) continue;
    PathParams params;
    if (match_segments(route, decoded, params)) {
      result.outcome = Match::Outcome::found;
      result.route = &route;
      result.params = std::move(params);
      return result;
    }
  }
  return result;
}

Router::Match Router::match(http::verb method, std::string_view path) const {
  Match result;
  const auto segments = decoded_segments(path);
  if (!segments) return result;
  const std::vector<std::string>& decoded = *segments;

  // Scans the whole table for one method and fills result only on a match.
  auto find = [&](http::verb wanted) -> bool {
    for (const Route& route : routes_) {
      if (route.method != wanted || route.websocket) continue;
      PathParams params;
      if (match_segments(route, decoded, params)) {
        result.outcome = Match::Outcome::found;
        result.route = &route;
        result.params = std::move(params);
        return true;
      }
    }
    return false;
  };
  if (find(method)) return result;
  // The table has been searched for HEAD in full by now, so a HEAD route wins even over a GET
  // route registered before it.
  if (method == http::verb::head && find(http::verb::get)) return result;

  // No route fits both path and method, so gather the methods of those that fit the path, without
  // duplicates. With GET and DELETE routes on the path, a POST yields GET, DELETE and the HEAD
  // added below.
  for (const Route& route : routes_) {
    PathParams ignored;
    if (route.websocket) continue;
    if (match_segments(route, decoded, ignored) &&
        std::find(result.allowed.begin(), result.allowed.end(), route.method) == result.allowed.end()) {
      result.allowed.push_back(route.method);
    }
  }
  if (!result.allowed.empty()) {
    result.outcome = Match::Outcome::method_not_allowed;
    if (std::find(result.allowed.begin(), result.allowed.end(), http::verb::get) != result.allowed.end() &&
        std::find(result.allowed.begin(), result.allowed.end(), http::verb::head) == result.allowed.end()) {
      result.allowed.push_back(http::verb::head);
    }
  }
  return result;
}

}  // namespace bexlo::net
