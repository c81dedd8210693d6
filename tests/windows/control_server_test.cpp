// The worker control server on Winsock: real requests over loopback.
#include "host/native/control_server.h"

#include <gtest/gtest.h>

#include "fake_runner.h"
#include "net/client.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, which leaves
// the number for the server to bind.
std::uint16_t free_port() {
  net::asio::io_context context;
  net::asio::ip::tcp::acceptor acceptor(context, {net::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(WindowsControlServer, StartsAndStopsWorkersOverLoopback) {
  testing::FakeRunner runner;
  // The two texts come back in the 500 answer in reverse order: the second, a colon, then the
  // first.
  runner.start_answers["worker-ocr"] = {"running worker-ocr.exe", "worker executable not found: worker-ocr.exe"};
  // Runner and supervisor are declared before the server, so they are destroyed after it.
  WorkerSupervisor supervisor{runner};
  ControlServerOptions options;
  options.port = free_port();
  ControlServer server(supervisor, options);
  ASSERT_TRUE(server.wait_until_listening(20s));

  struct Case {
    net::http::verb method;
    std::string target;
    unsigned status;
    std::string body;
  };
  // Covers a start by GET and a stop by POST, an unknown and a missing name (both 400), a start
  // that fails (500) and an unknown path (404).
  const std::vector<Case> cases{
      {net::http::verb::get, "/start-worker?name=worker-merge", 200, ""},
      {net::http::verb::post, "/stop-worker?name=worker-merge", 200, ""},
      {net::http::verb::get, "/start-worker?name=not-a-worker", 400, "unknown worker\n"},
      {net::http::verb::get, "/start-worker", 400, "unknown worker\n"},
      {net::http::verb::get, "/start-worker?name=worker-ocr", 500,
       "worker start failed: worker executable not found: worker-ocr.exe: running worker-ocr.exe\n"},
      {net::http::verb::get, "/elsewhere", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    net::ClientRequest request;
    request.method = c.method;
    request.port = options.port;
    request.target = c.target;
    auto response = net::http_request(request);
    EXPECT_EQ(response.status, c.status);
    // The body of a 404 is left open; only its status is checked.
    if (c.status != 404) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  // Six events for six requests, but only three requests reached the runner: the rejected names
  // and the unknown path leave no trace, while the failed start still has its begin and end.
  EXPECT_EQ(runner.events(),
            (std::vector<std::string>{"begin start worker-merge", "end start worker-merge", "begin stop worker-merge",
                                      "end stop worker-merge", "begin start worker-ocr", "end start worker-ocr"}));
  server.stop();
}

}  // namespace
}  // namespace bexlo::native
