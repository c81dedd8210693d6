#include "net/cors.h"

#include "test_server.h"

#include <gtest/gtest.h>

namespace bexlo::net {
namespace {

using testing::TestServer;

Router tasks_router() {
  Router router;
  router.get("/tasks", [](Request&) { return json_response(http::status::ok, Json::array()); });
  router.post("/tasks", [](Request&) { return json_response(http::status::ok, Json::object()); });
  return router;
}

ServerOptions with_origins() {
  ServerOptions options;
  options.cors_origins = {"http://127.0.0.1:8188", "http://localhost:8188"};
  return options;
}

TEST(Cors, PreflightFromAnAllowedOrigin) {
  TestServer server(tasks_router(), with_origins());
  for (const char* origin : {"http://127.0.0.1:8188", "http://localhost:8188"}) {
    SCOPED_TRACE(origin);
    auto response = server.request(http::verb::options, "/tasks", {},
                                   {{"Origin", origin},
                                    {"Access-Control-Request-Method", "POST"},
                                    {"Access-Control-Request-Headers", "content-type, x-upload-id"}});
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "content-type, x-upload-id");
    EXPECT_EQ(response.header("Access-Control-Max-Age"), "600");
    EXPECT_EQ(response.header("Vary"), "Origin");
    EXPECT_EQ(response.header("Access-Control-Allow-Credentials"), "");
  }
  // Also for a path with no route: the preflight comes first.
  auto anywhere = server.request(http::verb::options, "/nowhere", {},
                                 {{"Origin", "http://localhost:8188"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(anywhere.status, 200u);
  EXPECT_EQ(anywhere.header("Access-Control-Allow-Headers"), "");
}

TEST(Cors, PreflightFromAnotherOriginIsRefused) {
  TestServer server(tasks_router(), with_origins());
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:8189", "null", "http://LOCALHOST:8188"}) {
    SCOPED_TRACE(origin);
    auto response = server.request(http::verb::options, "/tasks", {},
                                   {{"Origin", origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.body, "Disallowed CORS origin");
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "");
  }
}

TEST(Cors, PlainRequestsGetHeadersOnlyForAllowedOrigins) {
  TestServer server(tasks_router(), with_origins());
  auto allowed = server.get("/tasks", {{"Origin", "http://localhost:8188"}});
  EXPECT_EQ(allowed.status, 200u);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:8188");
  EXPECT_EQ(allowed.header("Vary"), "Origin");
  EXPECT_EQ(allowed.header("Access-Control-Allow-Credentials"), "");

  auto not_found = server.get("/missing", {{"Origin", "http://127.0.0.1:8188"}});
  EXPECT_EQ(not_found.status, 404u);
  EXPECT_EQ(not_found.header("Access-Control-Allow-Origin"), "http://127.0.0.1:8188");

  auto other = server.get("/tasks", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(other.header("Vary"), "");

  auto none = server.get("/tasks");
  EXPECT_EQ(none.header("Access-Control-Allow-Origin"), "");

  // OPTIONS without the preflight header is an ordinary request.
  auto options = server.request(http::verb::options, "/tasks", {}, {{"Origin", "http://localhost:8188"}});
  EXPECT_EQ(options.status, 405u);
  EXPECT_EQ(options.header("Access-Control-Allow-Origin"), "http://localhost:8188");
}

TEST(Cors, NoOriginsMeansNoCorsHandling) {
  TestServer server(tasks_router());
  auto preflight = server.request(http::verb::options, "/tasks", {},
                                  {{"Origin", "http://localhost:8188"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 405u);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "");
}

TEST(Cors, VaryIsAddedToAnExistingValue) {
  Cors cors({"http://a"});
  http::request_header<> request;
  request.set(http::field::origin, "http://a");
  Response response = text_response(http::status::ok, "x");
  response.set(http::field::vary, "Accept-Encoding");
  cors.decorate(request, response);
  EXPECT_EQ(to_std(response[http::field::vary]), "Accept-Encoding, Origin");
  cors.decorate(request, response);
  EXPECT_EQ(to_std(response[http::field::vary]), "Accept-Encoding, Origin");
}

}  // namespace
}  // namespace bexlo::net
