/*
 * Sends real HTTP requests over loopback to a ControlServer whose WorkerSupervisor works on a
 * FakeRunner, then checks both the answer and what reached the runner. The runner's event list is
 * the shared evidence: a successful operation adds a "begin" and an "end" entry, and a refused
 * request adds none. Where several requests share one server, the list's length is noted before
 * each. Runner, supervisor and server are created in that order, as each works on the one before.
 * Tests that expect an answer first wait until the server listens.
 */
#include "host/native/control_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "fake_runner.h"
#include "native_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::raw_request;
using testing::RawAnswer;

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first text is the operation's output and the second its error. The answer with status
    // 500 puts them the other way round, error first. Workers without an entry here succeed with
    // an empty body.
    runner.start_answers["worker-ocr"] = {"running /bin/worker-ocr", "worker executable not found: /bin/worker-ocr"};
    runner.stop_answers["worker-tts"] = {"sending SIGTERM to pid 7", "cannot stop pid 7"};
    ControlServerOptions options;
    options.port = static_cast<std::uint16_t>(testkit::free_port());
    // The options end with this function, so the port is kept for the requests that the tests send
    // later.
    port = options.port;
    server.emplace(supervisor, options);
    ASSERT_TRUE(server->wait_until_listening(10s));
  }

  // As a command-line client sends it: no Origin.
  RawAnswer send(const std::string& method, const std::string& target) { return raw_request(port, method, target); }

  // Members are destroyed in reverse order: the server goes first, then the supervisor and last
  // the runner, so nothing still in use loses what it works on.
  FakeRunner runner;
  WorkerSupervisor supervisor{runner};
  std::optional<ControlServer> server;
  std::uint16_t port = 0;
};

struct Case {
  std::string method;
  std::string target;
  int status;
  // Not compared for a 404, so the empty text in those rows makes no claim.
  std::string body;
  std::vector<std::string> operations;  // what reached the runner
};

const std::string kPlainText = "text/plain; charset=utf-8";

TEST_F(ControlServerTest, AnswersEveryRequestAsTheProtocolSays) {
  // The rows fix which parts of a request count. The method doesn't: DELETE and the invented BREW
  // act like GET. Of a repeated name the first decides, so worker-merge before worker-bogus gives
  // 200 and the reverse order 400. An escaped hyphen is decoded in the name but not in the path,
  // where it gives 404, as do a trailing slash and different capitals. A missing or empty name is
  // an unknown worker.
  const std::vector<Case> cases = {
      {"GET", "/start-worker?name=worker-merge", 200, "", {"start worker-merge"}},
      {"GET", "/stop-worker?name=worker-merge", 200, "", {"stop worker-merge"}},
      {"POST", "/start-worker?name=worker-split", 200, "", {"start worker-split"}},
      {"DELETE", "/stop-worker?name=worker-split", 200, "", {"stop worker-split"}},
      {"PUT", "/start-worker?name=worker-whisper", 200, "", {"start worker-whisper"}},
      {"BREW", "/start-worker?name=worker-webp", 200, "", {"start worker-webp"}},
      {"GET", "/start-worker?name=worker%2Dmerge", 200, "", {"start worker-merge"}},
      {"GET", "/start-worker?name=worker-merge&name=worker-bogus", 200, "", {"start worker-merge"}},
      {"GET", "/start-worker?name=worker-bogus&name=worker-merge", 400, "unknown worker\n", {}},
      {"GET", "/start-worker?name=worker-bogus", 400, "unknown worker\n", {}},
      {"GET", "/stop-worker?name=worker-bogus", 400, "unknown worker\n", {}},
      {"GET", "/start-worker?name=", 400, "unknown worker\n", {}},
      {"GET", "/start-worker", 400, "unknown worker\n", {}},
      {"POST", "/stop-worker?other=worker-merge", 400, "unknown worker\n", {}},
      {"GET",
       "/start-worker?name=worker-ocr",
       500,
       "worker start failed: worker executable not found: /bin/worker-ocr: running /bin/worker-ocr\n",
       {"start worker-ocr"}},
      {"GET",
       "/stop-worker?name=worker-tts",
       500,
       "worker stop failed: cannot stop pid 7: sending SIGTERM to pid 7\n",
       {"stop worker-tts"}},
      {"GET", "/", 404, "", {}},
      {"GET", "/health", 404, "", {}},
      {"GET", "/start-worker/?name=worker-merge", 404, "", {}},
      {"GET", "/start-worker/x?name=worker-merge", 404, "", {}},
      {"GET", "/start%2Dworker?name=worker-merge", 404, "", {}},
      {"GET", "/Start-Worker?name=worker-merge", 404, "", {}},
      {"POST", "/restart-worker?name=worker-merge", 404, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // All rows share one runner and its events pile up, so only the entries from this index on
    // belong to the row.
    const std::size_t before = runner.events().size();
    RawAnswer answer = send(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 404) {
      EXPECT_EQ(answer.body, c.body);
    }
    for (const auto& [name, value] : answer.headers) {
      // A search from the end limited to position 0 finds the text only at the very start, so any
      // result other than 0 means the name lacks this prefix.
      EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
    }
    if (c.status == 400 || c.status == 500) {
      EXPECT_EQ(answer.headers["content-type"], kPlainText);
      EXPECT_EQ(answer.headers["x-content-type-options"], "nosniff");
    }
    std::vector<std::string> reached;
    const auto events = runner.events();
    for (std::size_t i = before; i < events.size(); ++i) {
      // Only the "begin" entries are kept, without their six leading characters: "begin start
      // worker-merge" becomes "start worker-merge", the form used in the table.
      if (events[i].rfind("begin ", 0) == 0) reached.push_back(events[i].substr(6));
    }
    EXPECT_EQ(reached, c.operations);
  }
}

TEST_F(ControlServerTest, APreflightOfAnUnlistedOriginIsRefusedAndStartsNothing) {
  // No origin is listed here, so a page's Origin, even one on this machine,
  // is foreign: any method would start the worker, OPTIONS too.
  RawAnswer answer = raw_request(port, "OPTIONS", "/start-worker?name=worker-merge",
                                 {{"Origin", "http://127.0.0.1:8188"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(answer.status, 403);
  // Without these headers in the answer, a browser doesn't let the page go on to its real request.
  for (const auto& [name, value] : answer.headers) EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
  EXPECT_TRUE(runner.events().empty());
}

TEST(ControlServerOrigins, OnlyTheInterfacesOriginsAndLoopbackNamesAreServed) {
  FakeRunner runner;
  WorkerSupervisor supervisor{runner};
  ControlServerOptions options;
  options.port = static_cast<std::uint16_t>(testkit::free_port());
  options.cors_origins = {"http://127.0.0.1:8188", "http://localhost:8188"};
  ControlServer server(supervisor, options);
  ASSERT_TRUE(server.wait_until_listening(10s));
  struct Case {
    // The allowed value is the expected Access-Control-Allow-Origin header, empty where the answer
    // should carry none.
    std::string origin, target, allowed;
    int status;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8188", "/start-worker?name=worker-merge", "http://127.0.0.1:8188", 200},
      {"http://localhost:8188", "/start-worker?name=nope", "http://localhost:8188", 400},
      // The control server's own origin, as a page it served would send it.
      {"http://127.0.0.1:" + std::to_string(options.port), "/stop-worker?name=worker-merge", "", 200},
      // Any other site: its GET would start workers, so it is refused outright.
      {"http://evil.example", "/start-worker?name=worker-merge", "", 403},
      {"http://127.0.0.1:9999", "/stop-worker?name=worker-merge", "", 403},
      {"null", "/start-worker?name=worker-merge", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.target);
    const std::size_t before = runner.events().size();
    RawAnswer answer = raw_request(options.port, "GET", c.target, {{"Origin", c.origin}});
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.headers["access-control-allow-origin"], c.allowed);
    // An operation that ran would have left entries by the time the answer arrived, so an
    // unchanged length shows that the refusal came before the runner was reached.
    if (c.status == 403) {
      EXPECT_EQ(runner.events().size(), before) << "a refused request starts or stops nothing";
    }
  }

  // A name rebound to 127.0.0.1 by another site reaches the port with its own Host.
  const std::string port = std::to_string(options.port);
  // The Host must be a loopback name with the server's own port, in any capitals. The name
  // 127.0.0.1.evil.example begins like an allowed address, so comparing only the beginning would
  // let it in; localhost:1 has the right name and the wrong port.
  const std::pair<std::string, bool> hosts[] = {
      {"127.0.0.1:" + port, true}, {"localhost:" + port, true},     {"LOCALHOST:" + port, true},
      {"[::1]:" + port, true},     {"evil.example:" + port, false}, {"127.0.0.1.evil.example:" + port, false},
      {"localhost:1", false},
  };
  for (const auto& [host, allowed] : hosts) {
    SCOPED_TRACE(host);
    const std::size_t before = runner.events().size();
    // The request is written out by hand to control the Host line. "Connection: close" asks the
    // server to end the connection once it has answered.
    const std::string answer =
        testing::raw_exchange(options.port, "GET /start-worker?name=worker-merge HTTP/1.1\r\nHost: " + host +
                                                "\r\nConnection: close\r\n\r\n");
    // Twelve characters cover the protocol version, a space and the three digits of the status.
    EXPECT_EQ(answer.substr(0, 12), allowed ? "HTTP/1.1 200" : "HTTP/1.1 403");
    // A served request adds two events, begin and end; a refused one adds none.
    EXPECT_EQ(runner.events().size(), before + (allowed ? 2 : 0));
  }
}

TEST(ControlServerOrigins, AnotherSitesPictureOrPreflightActsOnNothing) {
  FakeRunner runner;
  WorkerSupervisor supervisor{runner};
  ControlServerOptions options;
  options.port = static_cast<std::uint16_t>(testkit::free_port());
  options.cors_origins = {"http://127.0.0.1:8188"};
  ControlServer server(supervisor, options);
  ASSERT_TRUE(server.wait_until_listening(10s));
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> headers;
    int status;
    // Told apart from the status because a 204 is a success that must not reach the runner.
    bool acts;
  };
  // A browser adds Sec-Fetch-Site itself, and a page can't change it. The value "same-site" is
  // refused without an Origin but served with the listed one, since another port on the same host
  // also counts as the same site. The value "none" marks a request the user made directly, such as
  // a typed address.
  const Case cases[] = {
      // <img src="http://127.0.0.1:8001/stop-worker?..."> on any site: no Origin.
      {"picture from another site", "GET", "/stop-worker?name=worker-merge", {{"Sec-Fetch-Site", "cross-site"}}, 403,
       false},
      {"picture from another port", "GET", "/start-worker?name=worker-merge", {{"Sec-Fetch-Site", "same-site"}}, 403,
       false},
      {"the interface's own preflight", "OPTIONS", "/stop-worker?name=worker-merge",
       {{"Origin", "http://127.0.0.1:8188"}, {"Access-Control-Request-Method", "POST"}}, 204, false},
      {"a bare OPTIONS", "OPTIONS", "/start-worker?name=worker-merge", {}, 204, false},
      {"the interface's fetch", "GET", "/start-worker?name=worker-merge",
       {{"Origin", "http://127.0.0.1:8188"}, {"Sec-Fetch-Site", "same-site"}}, 200, true},
      {"the address typed by the user", "GET", "/stop-worker?name=worker-merge", {{"Sec-Fetch-Site", "none"}}, 200,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = runner.events().size();
    RawAnswer answer = raw_request(options.port, c.method, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status);
    // Only growth matters here, not which events were added.
    EXPECT_EQ(runner.events().size() > before, c.acts);
  }
}

TEST_F(ControlServerTest, TwoStartsAtTheSameMomentRunOneAfterTheOther) {
  // Each start waits for company; had the second begun before the first
  // ended, the runner would have seen two at once.
  runner.linger = 300ms;
  // Each request blocks until it is answered, so each gets a thread of its own; otherwise the
  // second would be sent only after the first had ended.
  auto first = std::async(std::launch::async, [&] { return send("GET", "/start-worker?name=worker-merge"); });
  auto second = std::async(std::launch::async, [&] { return send("GET", "/start-worker?name=worker-split"); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(runner.most_at_once(), 1);
  const auto events = runner.events();
  ASSERT_EQ(events.size(), 4u);
  // Dropping "begin " from the first entry leaves the operation, so "begin start worker-merge"
  // must be followed directly by "end start worker-merge". Either request may come first, which is
  // why the order of the two workers isn't checked.
  EXPECT_EQ(events[1], "end " + events[0].substr(6));
  EXPECT_EQ(events[3], "end " + events[2].substr(6));
  EXPECT_NE(events[0], events[2]);
}

TEST(ControlServerLimits, OnlyTheHeaderReadIsTimed) {
  FakeRunner runner;
  WorkerSupervisor supervisor(runner);
  ControlServerOptions options;
  options.port = static_cast<std::uint16_t>(testkit::free_port());
  // Short enough for the unfinished request to end quickly, and a fifth of the 1000 ms that the
  // operation further down takes.
  options.header_timeout = 200ms;
  ControlServer server(supervisor, options);
  ASSERT_TRUE(server.wait_until_listening(10s));

  // Headers that never finish: the connection is closed without an answer.
  EXPECT_EQ(testing::raw_exchange(options.port, "GET /start-worker?name=worker-merge HTTP/1.1\r\nHost: x\r\n"), "");
  EXPECT_TRUE(runner.events().empty());

  // An operation outlasting the header limit many times over is still answered.
  runner.linger = 1000ms;
  // The headers arrive complete, so the limit no longer applies while the operation runs; if it
  // covered the whole exchange, this answer would be cut off after 200 ms.
  EXPECT_EQ(raw_request(options.port, "GET", "/start-worker?name=worker-merge").status, 200);
  EXPECT_EQ(runner.events(), (std::vector<std::string>{"begin start worker-merge", "end start worker-merge"}));
}

// A listening socket that holds a loopback port until closed.
class PortHolder {
 public:
  // Throws when the port can't be held: with the port left free, the server would bind at once and
  // the test would wait in vain for failed attempts.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
  }
  ~PortHolder() { release(); }
  // May be called more than once. The descriptor is set to -1 after closing, so the destructor
  // doesn't close the same number again, which might by then belong to another file.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(ControlServerPort, KeepsTryingWhileThePortIsTakenAndServesOnceFree) {
  FakeRunner runner;
  WorkerSupervisor supervisor(runner);
  ControlServerOptions options;
  options.port = static_cast<std::uint16_t>(testkit::free_port());
  options.retry_delay = 50ms;
  // Must come before the server, so that its first attempt already finds the port taken.
  PortHolder holder(options.port);

  ControlServer server(supervisor, options);
  // Three failures show that the server goes on after the first one. With 50 ms between attempts
  // they fit easily into the ten seconds.
  ASSERT_TRUE(testing::eventually([&] { return server.failed_attempts() >= 3; }, 10s));
  EXPECT_FALSE(server.listening());

  holder.release();
  ASSERT_TRUE(server.wait_until_listening(10s));
  EXPECT_EQ(raw_request(options.port, "GET", "/start-worker?name=worker-merge").status, 200);
  EXPECT_EQ(runner.events(), (std::vector<std::string>{"begin start worker-merge", "end start worker-merge"}));
}

TEST(ControlServerPort, StopWaitsForTheOperationInProgress) {
  FakeRunner runner;
  // Keeps the operation running long enough for stop() to be called in the middle of it.
  runner.linger = 300ms;
  WorkerSupervisor supervisor(runner);
  ControlServerOptions options;
  options.port = static_cast<std::uint16_t>(testkit::free_port());
  ControlServer server(supervisor, options);
  ASSERT_TRUE(server.wait_until_listening(10s));
  // Sent from another thread, because the request returns only with its answer and this thread has
  // to call stop() meanwhile.
  auto answer = std::async(std::launch::async,
                           [&] { return raw_request(options.port, "GET", "/start-worker?name=worker-merge"); });
  // The first event shows that the operation has begun. Without this wait, stop() might run before
  // the request arrived, and there would be nothing to wait for.
  ASSERT_TRUE(testing::eventually([&] { return !runner.events().empty(); }, 10s));
  server.stop();
  // Once stop() has returned, the operation has ended: nothing more will start.
  EXPECT_EQ(runner.events(), (std::vector<std::string>{"begin start worker-merge", "end start worker-merge"}));
  EXPECT_FALSE(server.listening());
  // The request in progress was still answered.
  EXPECT_EQ(answer.get().status, 200);
}

}  // namespace
}  // namespace bexlo::native
