/*
 * Checks route matching twice: first by calling the router directly on a fixed set of routes, then
 * through a running server. The direct tests compare the outcome, the matched pattern, the decoded
 * parameters and the list of allowed methods. The server test shows what a client gets for the
 * same outcomes: the handler's answer, a 404 or a 405 with an Allow header. The order in which the
 * sample routes are added is part of the expected results.
 */
#include "net/router.h"

#include "test_server.h"

#include <gtest/gtest.h>

namespace bexlo::net {
namespace {

Response ok(Request&) { return text_response(http::status::ok, "ok"); }

// The first route that fits both method and path wins, so the order matters: with /{filename}
// moved to the top, GET /health would report that pattern instead.
Router sample_router() {
  Router router;
  router.get("/health", ok);
  router.get("/tasks/{task_id}", ok);
  router.get("/tasks/{task_id}/files/{name}", ok);
  router.post("/tasks", ok);
  router.get("/vendor/{path...}", ok);
  router.get("/{filename}", ok);
  router.get("/late", ok);  // after /{filename}, so never reached by GET
  router.post("/late", ok);
  return router;
}

// For outcomes other than found, pattern and params stay empty and are not compared.
struct RouteCase {
  http::verb method;
  std::string path;
  Router::Match::Outcome outcome;
  std::string pattern;  // of the matched route
  PathParams params;
};

using Outcome = Router::Match::Outcome;

TEST(Router, MatchesByMethodPathAndOrder) {
  const Router router = sample_router();
  // Segments are split first and decoded afterwards: a%20b/c%2Ejs gives "a b/c.js", while a%2Fb is
  // refused rather than read as two segments. A route for another method does not end the search:
  // /tasks is registered for POST, yet GET /tasks goes on to /{filename}.
  const std::vector<RouteCase> cases = {
      {http::verb::get, "/health", Outcome::found, "/health", {}},
      {http::verb::get, "/he%61lth", Outcome::found, "/health", {}},
      {http::verb::head, "/health", Outcome::found, "/health", {}},
      {http::verb::get, "/tasks/abc-1", Outcome::found, "/tasks/{task_id}", {{"task_id", "abc-1"}}},
      {http::verb::get, "/tasks/a%20b", Outcome::found, "/tasks/{task_id}", {{"task_id", "a b"}}},
      {http::verb::get, "/tasks/t1/files/out.pdf", Outcome::found, "/tasks/{task_id}/files/{name}",
       {{"task_id", "t1"}, {"name", "out.pdf"}}},
      {http::verb::post, "/tasks", Outcome::found, "/tasks", {}},
      {http::verb::get, "/vendor/lib/x.js", Outcome::found, "/vendor/{path...}", {{"path", "lib/x.js"}}},
      {http::verb::get, "/vendor/a", Outcome::found, "/vendor/{path...}", {{"path", "a"}}},
      {http::verb::get, "/vendor/a%20b/c%2Ejs", Outcome::found, "/vendor/{path...}", {{"path", "a b/c.js"}}},
      {http::verb::get, "/index.html", Outcome::found, "/{filename}", {{"filename", "index.html"}}},
      {http::verb::get, "/late", Outcome::found, "/{filename}", {{"filename", "late"}}},
      {http::verb::post, "/late", Outcome::found, "/late", {}},
      // encoded slash, NUL and dot segments never reach a parameter
      {http::verb::get, "/%2e%2e", Outcome::not_found, "", {}},
      {http::verb::get, "/..", Outcome::not_found, "", {}},
      {http::verb::get, "/vendor/a/%2E%2E/b", Outcome::not_found, "", {}},
      {http::verb::get, "/vendor/./b", Outcome::not_found, "", {}},
      {http::verb::get, "/tasks/a%2Fb", Outcome::not_found, "", {}},
      {http::verb::get, "/tasks/a%2fb", Outcome::not_found, "", {}},
      {http::verb::get, "/a%00b", Outcome::not_found, "", {}},
      {http::verb::get, "/vendor/a%2Fb/c", Outcome::not_found, "", {}},
      {http::verb::get, "/vendor/a//c", Outcome::not_found, "", {}},
      {http::verb::get, "/vendor/", Outcome::not_found, "", {}},
      {http::verb::get, "/tasks/", Outcome::not_found, "", {}},
      {http::verb::get, "/tasks/a/b", Outcome::not_found, "", {}},
      {http::verb::get, "/", Outcome::not_found, "", {}},
      {http::verb::get, "/bad%zz", Outcome::not_found, "", {}},
      {http::verb::get, "/bad%4", Outcome::not_found, "", {}},
      {http::verb::get, "*", Outcome::not_found, "", {}},
      {http::verb::get, "", Outcome::not_found, "", {}},
      {http::verb::post, "/health", Outcome::method_not_allowed, "", {}},
      {http::verb::delete_, "/tasks/1", Outcome::method_not_allowed, "", {}},
      {http::verb::get, "/tasks", Outcome::found, "/{filename}", {{"filename", "tasks"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_std(http::to_string(c.method))) + " " + c.path);
    Router::Match match = router.match(c.method, c.path);
    EXPECT_EQ(match.outcome, c.outcome);
    if (c.outcome == Outcome::found) {
      // Ends the whole test on a null route, because the next line dereferences it.
      ASSERT_NE(match.route, nullptr);
      EXPECT_EQ(match.route->pattern, c.pattern);
      EXPECT_EQ(match.params, c.params);
    }
  }
}

TEST(Router, MethodNotAllowedListsThePathsMethods) {
  const Router router = sample_router();
  Router::Match match = router.match(http::verb::put, "/health");
  ASSERT_EQ(match.outcome, Outcome::method_not_allowed);
  // HEAD comes with the GET route. Both /health and /{filename} fit this path, yet GET is listed
  // once. The vector comparison also fixes the order.
  EXPECT_EQ(match.allowed, (std::vector<http::verb>{http::verb::get, http::verb::head}));
}

TEST(Router, RefusesMalformedPatterns) {
  // In turn: no leading slash, empty, a rest parameter before the end, an empty name, braces
  // inside a segment, nested braces, and a rest parameter without a name.
  for (const char* pattern : {"health", "", "/{path...}/more", "/{}", "/a{b}", "/{a{b}}", "/{...}"}) {
    SCOPED_TRACE(pattern);
    Router router;
    EXPECT_THROW(router.get(pattern, ok), std::invalid_argument);
  }
}

TEST(Router, ServerAnswersNotFoundMethodNotAllowedAndPassesParamsAndQuery) {
  Router router;
  router.get("/tasks/{task_id}", [](Request& request) {
    Json query = Json::object();
    // Assigning by key would keep the last value of a repeated name; the query below has no
    // repeats.
    for (const auto& [name, value] : request.query_params()) query[name] = value;
    return json_response(http::status::ok, Json{{"task_id", request.param("task_id")},
                                                {"download", request.query("download").value_or("<none>")},
                                                {"missing", request.query("missing").has_value()},
                                                {"query", query}});
  });
  testing::TestServer server(std::move(router));

  // In the query both %20 and + become a space, a name without = gets an empty value, and the
  // broken escape %zz is kept as text. In a path the same escape makes the match fail.
  auto found = server.get("/tasks/t%C3%A9-1?download=yes&name=a%20b+c&flag&bad=%zz");
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.header("Content-Type"), "application/json");
  EXPECT_EQ(found.json(), (Json{{"task_id", "t\xC3\xA9-1"},
                                {"download", "yes"},
                                {"missing", false},
                                {"query", {{"download", "yes"}, {"name", "a b c"}, {"flag", ""}, {"bad", "%zz"}}}}));

  auto missing = server.get("/nothing/here");
  EXPECT_EQ(missing.status, 404u);
  // The 404 body uses the key "error", while the 405 body below uses "detail".
  EXPECT_EQ(missing.json(), (Json{{"error", "Not Found"}}));

  auto encoded_slash = server.get("/tasks/a%2Fb");
  EXPECT_EQ(encoded_slash.status, 404u);
  EXPECT_EQ(encoded_slash.json(), (Json{{"error", "Not Found"}}));

  auto wrong_method = server.request(http::verb::post, "/tasks/1", "{}");
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(wrong_method.header("Allow"), "GET, HEAD");
  EXPECT_EQ(wrong_method.json(), (Json{{"detail", "Method Not Allowed"}}));
}

}  // namespace
}  // namespace bexlo::net
