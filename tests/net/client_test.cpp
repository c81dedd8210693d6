#include "net/client.h"

#include "test_server.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

namespace bexlo::net {
namespace {

using testing::TestServer;

TEST(Client, TimesOutAgainstAServerThatNeverAnswers) {
  // Listening but never accepting: the kernel completes the connection and
  // nothing ever comes back.
  asio::io_context loop;
  tcp::acceptor silent(loop, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ClientRequest request;
  request.port = silent.local_endpoint().port();
  request.target = "/start-worker?name=x";
  request.timeout = std::chrono::milliseconds(200);
  try {
    http_request(request);
    ADD_FAILURE() << "answered";
  } catch (const ClientError& e) {
    EXPECT_TRUE(e.timed_out());
    EXPECT_EQ(std::string(e.what()), "GET http://127.0.0.1:" + std::to_string(request.port) +
                                         "/start-worker?name=x timed out after 200 ms");
  }
}

TEST(Client, RefusedConnectionIsAConnectError) {
  ClientRequest request;
  request.port = static_cast<std::uint16_t>(testkit::free_port());
  request.timeout = std::chrono::milliseconds(1500);
  try {
    http_request(request);
    ADD_FAILURE() << "connected";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.kind(), ClientError::Kind::connect);
    EXPECT_NE(std::string(e.what()).find("cannot connect: Connection refused"), std::string::npos) << e.what();
  }
}

TEST(Client, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Router router;
  router.put("/echo/{id}", [](Request& request) {
    Response response = json_response(http::status::created, Json{{"id", request.param("id")},
                                                                  {"body", request.body()},
                                                                  {"token", request.header("X-Token").value_or("")},
                                                                  {"host", request.header(http::field::host).value_or("")}});
    response.set("X-Reply", "yes");
    return response;
  });
  TestServer server(std::move(router));
  ClientRequest request;
  request.method = http::verb::put;
  request.host = "localhost";
  request.port = server.port();
  request.target = "/echo/7";
  request.headers = {{"X-Token", "abc"}};
  request.body = R"({"a":1})";
  auto response = http_request(request);
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.header("X-Missing"), "");
  EXPECT_EQ(response.json(), (Json{{"id", "7"},
                                   {"body", R"({"a":1})"},
                                   {"token", "abc"},
                                   {"host", "localhost:" + std::to_string(server.port())}}));
}

TEST(Client, StreamsAFormFromAFile) {
  testkit::TempDir source;
  std::string content(5 * 1024 * 1024 + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) % 256);
  testkit::write_file(source / "video.mp4", content);

  Router router;
  router.post(
      "/upload",
      [](Request& request) {
        const Form& form = request.form();
        std::string stored = testkit::read_file(form.files.at(0).path());
        return json_response(http::status::ok, Json{{"field", form.fields.at(0).value},
                                                    {"size", stored.size()},
                                                    {"checksum", std::hash<std::string>{}(stored)}});
      },
      BodyKind::form);
  testkit::TempDir spool;
  ServerOptions options;
  options.spool_dir = spool.path();
  TestServer server(std::move(router), options);

  MultipartBody form;
  form.field("model", "base").file_from_path("file", "video.mp4", "video/mp4", source / "video.mp4");
  auto response = server.post("/upload", form);
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(response.json(),
            (Json{{"field", "base"}, {"size", content.size()}, {"checksum", std::hash<std::string>{}(content)}}));
}

TEST(Client, HeadAnswersAreReadWithoutABody) {
  Router router;
  router.get("/doc", [](Request&) { return text_response(http::status::ok, "some text"); });
  TestServer server(std::move(router));
  auto response = server.request(http::verb::head, "/doc");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("Content-Length"), "9");
  EXPECT_EQ(response.body, "");
}

}  // namespace
}  // namespace bexlo::net
