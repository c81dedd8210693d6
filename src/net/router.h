#pragma once
// Method + path routing. Patterns are literal segments and parameters:
//   /tasks/{task_id}      one segment
//   /vendor/{path...}     the rest of the path, one or more segments
// Routes are tried in registration order; the first whose pattern and method
// both match wins. Segments are percent-decoded before matching; a parameter
// never receives an empty segment, "." or "..", or one that decodes to
// contain '/' or NUL (such a path matches no route). A GET route also answers HEAD unless a HEAD
// route matches first.
#include <boost/beast/websocket.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/request.h"
#include "net/response.h"

namespace bexlo::net {

enum class BodyKind {
  small,  // read whole into Request::body(), up to ServerOptions::max_body_bytes
  form,   // multipart/form-data streamed into Request::form(); urlencoded read as small
};

using Handler = std::function<Task<Response>(Request&)>;
using PlainHandler = std::function<Response(Request&)>;
// A WebSocket route gets the socket already accepted (an upgrade request
// whose path matches); the connection ends when the handler returns.
using WebSocket = beast::websocket::stream<beast::tcp_stream>;
using WebSocketHandler = std::function<Task<void>(WebSocket&, Request&)>;

class Router {
 public:
  struct Segment {
    enum class Kind { literal, param, rest } kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    http::verb method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    BodyKind body;
    WebSocketHandler websocket;  // set on WebSocket routes only
  };
  struct Match {
    enum class Outcome { found, not_found, method_not_allowed } outcome = Outcome::not_found;
    const Route* route = nullptr;
    PathParams params;
    std::vector<http::verb> allowed;  // for 405: the methods the path has
  };

  // Throws std::invalid_argument for a malformed pattern.
  void add(http::verb method, std::string_view pattern, Handler handler, BodyKind body = BodyKind::small);
  void add(http::verb method, std::string_view pattern, PlainHandler handler, BodyKind body = BodyKind::small);

  template <class F>
  void get(std::string_view pattern, F&& handler) {
    add(http::verb::get, pattern, std::forward<F>(handler));
  }
  template <class F>
  void post(std::string_view pattern, F&& handler, BodyKind body = BodyKind::small) {
    add(http::verb::post, pattern, std::forward<F>(handler), body);
  }
  template <class F>
  void put(std::string_view pattern, F&& handler, BodyKind body = BodyKind::small) {
    add(http::verb::put, pattern, std::forward<F>(handler), body);
  }
  template <class F>
  void del(std::string_view pattern, F&& handler) {
    add(http::verb::delete_, pattern, std::forward<F>(handler));
  }

  // A GET route answering WebSocket upgrade requests only.
  void websocket(std::string_view pattern, WebSocketHandler handler);

  // `path` is the raw (percent-encoded) path without the query. Plain
  // requests never match WebSocket routes, and upgrades match nothing else.
  Match match_websocket(std::string_view path) const;
  Match match(http::verb method, std::string_view path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace bexlo::net
