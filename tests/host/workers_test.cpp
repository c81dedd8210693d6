// Worker start and stop, and the worker control server over real HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "host_testing.h"
#include "net/client.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::HostFixture;
namespace fs = std::filesystem;

// Containers per worker live in $FAKE_DIR/containers/<worker> (one id per
// line, "id image" pairs); running ones in $FAKE_DIR/running/<worker>. The
// runtime image's id is in $FAKE_DIR/runtime-id. `compose up` records and
// makes the worker run from the current image.
const std::string kEngine = R"SH(
last=""; for a in "$@"; do last="$a"; done
case "$1" in
  ps)
    service=${last#label=com.docker.compose.service=}
    if [ "$2" = "-aq" ]; then cut -d' ' -f1 "$FAKE_DIR/containers/$service" 2>/dev/null
    else cat "$FAKE_DIR/running/$service" 2>/dev/null; fi; exit 0;;
  image) [ -f "$FAKE_DIR/runtime-id" ] || exit 1; echo "sha256:$(cat "$FAKE_DIR/runtime-id")"; exit 0;;
  inspect) grep "^$2 " "$FAKE_DIR"/containers/* | head -1 | cut -d' ' -f2; exit 0;;
  compose)
    case "$*" in
      *" up -d "*)
        [ -f "$FAKE_DIR/slow" ] && sleep 0.3
        mkdir -p "$FAKE_DIR/containers" "$FAKE_DIR/running"
        echo "c-$last $(cat "$FAKE_DIR/runtime-id")" > "$FAKE_DIR/containers/$last"
        echo "c-$last" > "$FAKE_DIR/running/$last"
        [ -f "$FAKE_DIR/up-fails" ] && { echo "pull access denied"; exit 125; }
        echo "Container backend-$last-1 Started"; exit 0;;
      *" stop "*) rm -f "$FAKE_DIR/running/$last"; echo "Stopped"; exit 0;;
      *" logs "*) echo "  model load failed  "; exit 0;;
    esac;;
esac
exit 0)SH";

struct Workers : ::testing::Test {
  FakePrograms fakes;
  HostFixture fixture;
  testkit::TempDir backend{"bexlo-backend"};
  std::unique_ptr<Host> host;
  void SetUp() override {
    fakes.add("podman", kEngine);
    testkit::write_file(fakes.state_dir() / "runtime-id", "img1");
    fixture.options.control_port = static_cast<std::uint16_t>(testkit::free_port());
    fixture.options.control_retry_delay = 50ms;
    fixture.options.control_header_timeout = 300ms;
    host = fixture.make();
  }
  std::vector<std::string> compose_calls() {
    std::vector<std::string> lines;
    for (auto& call : fakes.calls_starting("podman compose")) lines.push_back(call.args);
    return lines;
  }
  net::ClientResponse get(const std::string& target) {
    net::ClientRequest request;
    request.port = fixture.options.control_port;
    request.target = target;
    request.timeout = 10s;
    return net::http_request(request);
  }
  void serve() {
    host->startWorkerControlServer("podman", backend.path());
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!host->workerControlServerListening() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host->workerControlServerListening());
  }
};

TEST_F(Workers, StartRulesByImageCurrency) {
  const std::string up = "compose -p backend --profile ondemand up -d ";
  auto started = host->startComposeWorker("podman", backend.path(), "worker-ocr");
  EXPECT_FALSE(started.error);
  EXPECT_EQ(started.output, "Container backend-worker-ocr-1 Started\n");
  EXPECT_EQ(testkit::read_file(backend / "worker-worker-ocr-compose.log"), started.output);
  EXPECT_EQ(fixture.recorder.limit_of("podman compose"), 600s);
  EXPECT_EQ(fakes.calls_starting("podman compose").at(0).cwd, backend.path().string());

  // Running from the current image: nothing runs.
  EXPECT_FALSE(host->startComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_EQ(compose_calls(), std::vector<std::string>{up + "worker-ocr"});

  // Stopped with the current image: a plain up.
  EXPECT_FALSE(host->stopComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_FALSE(host->startComposeWorker("podman", backend.path(), "worker-ocr").error);

  // After a rebuild: recreated once, then plain again.
  testkit::write_file(fakes.state_dir() / "runtime-id", "img2");
  EXPECT_FALSE(host->startComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_FALSE(host->stopComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_FALSE(host->startComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_EQ(compose_calls(), (std::vector<std::string>{
                                 up + "worker-ocr", "compose -p backend --profile ondemand stop worker-ocr",
                                 up + "worker-ocr", up + "--force-recreate worker-ocr",
                                 "compose -p backend --profile ondemand stop worker-ocr", up + "worker-ocr"}));
  EXPECT_EQ(fixture.recorder.limit_of("podman compose -p backend --profile ondemand stop"), 120s);
  EXPECT_EQ(fixture.recorder.limit_of("podman ps -q"), 10s);
}

TEST_F(Workers, ImageCurrencyCases) {
  EXPECT_EQ(host->workerContainerUsesCurrentImage("podman", "worker-ocr"), std::make_pair(false, false));
  fs::create_directories(fakes.state_dir() / "containers");
  testkit::write_file(fakes.state_dir() / "containers/worker-ocr", "c1 img1\n");
  EXPECT_EQ(host->workerContainerUsesCurrentImage("podman", "worker-ocr"), std::make_pair(true, true));
  testkit::write_file(fakes.state_dir() / "containers/worker-ocr", "c1 img1\nc2 old\n");
  EXPECT_EQ(host->workerContainerUsesCurrentImage("podman", "worker-ocr"), std::make_pair(true, false));
  fs::remove(fakes.state_dir() / "runtime-id");
  EXPECT_EQ(host->workerContainerUsesCurrentImage("podman", "worker-ocr"), std::make_pair(true, false));
  // One 15-second budget shared by the check's commands.
  auto first_limit = fixture.recorder.limit_of("podman ps -aq");
  ASSERT_TRUE(first_limit);
  EXPECT_LE(*first_limit, 15s);
  EXPECT_GT(*first_limit, 14s);
}

TEST_F(Workers, UnknownNamesNeverReachTheEngine) {
  for (const char* name : {"redis", "", "worker-ocr; rm -rf /", "orchestrator"}) {
    EXPECT_EQ(host->startComposeWorker("podman", backend.path(), name).error.message(),
              std::string("bilinmeyen worker: ") + name);
    EXPECT_EQ(host->stopComposeWorker("podman", backend.path(), name).error.message(),
              std::string("bilinmeyen worker: ") + name);
  }
  EXPECT_TRUE(fakes.calls().empty());
  EXPECT_EQ(allowed_workers().size(), 26u);
}

TEST_F(Workers, StopOfAStoppedWorkerRunsNothing) {
  EXPECT_FALSE(host->stopComposeWorker("podman", backend.path(), "worker-ocr").error);
  EXPECT_TRUE(compose_calls().empty());
}

TEST_F(Workers, LiveServiceFailureShowsItsLog) {
  // Not running and no health route: ends at once with the last log lines.
  fixture.options.live_port = static_cast<std::uint16_t>(testkit::free_port());
  auto live_host = fixture.make();
  EXPECT_EQ(live_host->waitForLiveService("podman"),
            "Live Transcription başlatılamadı. Çalışma ortamı/CPU/model hatası:\nmodel load failed");
  EXPECT_EQ(fixture.recorder.limit_of("podman compose -p backend logs --tail 30 worker-live-transcription"), 10s);
}

TEST_F(Workers, LiveServiceReady) {
  testing::LocalServer live([](int n, const std::string&) -> std::pair<unsigned, std::string> {
    return {n < 3 ? 503u : 200u, "ok"};
  });
  fs::create_directories(fakes.state_dir() / "running");
  testkit::write_file(fakes.state_dir() / "running/worker-live-transcription", "c1\n");
  fixture.options.live_port = live.port();
  EXPECT_EQ(fixture.make()->waitForLiveService("podman"), "OK");
  EXPECT_EQ(fixture.clock.sleeps().size(), 2u);
}

// Running but never healthy: the wait ends at its limit with the log.
TEST_F(Workers, LiveServiceThatNeverAnswersEndsAtTheLimit) {
  testing::LocalServer live([](int, const std::string&) -> std::pair<unsigned, std::string> { return {503u, "no"}; });
  fs::create_directories(fakes.state_dir() / "running");
  testkit::write_file(fakes.state_dir() / "running/worker-live-transcription", "c1\n");
  fixture.options.live_port = live.port();
  fixture.options.live_wait_limit = 30s;
  EXPECT_EQ(fixture.make()->waitForLiveService("podman"),
            "Live Transcription 30s içinde yanıt vermedi. Son kayıtlar:\nmodel load failed");
  EXPECT_EQ(fixture.clock.sleeps().size(), 30u);
}

TEST_F(Workers, ServerAnswers) {
  serve();
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/start-worker?name=redis", 400, "unknown worker\n"},
      {"/start-worker", 400, "unknown worker\n"},
      {"/stop-worker?name=", 400, "unknown worker\n"},
      {"/start-worker?name=worker-ocr&name=redis", 200, ""},
      {"/start-worker?name=worker-ocr", 200, ""},
      {"/stop-worker?name=worker-ocr", 200, ""},
      {"/stop-worker?name=worker-ocr", 200, ""},
      {"/restart-worker?name=worker-ocr", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(c.target);
    EXPECT_EQ(response.status, c.status);
    if (c.body) {
      EXPECT_EQ(response.body, c.body);
    }
    if (c.status == 400) {
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "");
    }
  }
  // One up (the second start found it running), one stop (the second found it stopped).
  EXPECT_EQ(compose_calls(), (std::vector<std::string>{"compose -p backend --profile ondemand up -d worker-ocr",
                                                       "compose -p backend --profile ondemand stop worker-ocr"}));
}

TEST_F(Workers, ServerReportsAFailedStart) {
  testkit::write_file(fakes.state_dir() / "up-fails", "");
  serve();
  auto response = get("/start-worker?name=worker-ocr");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "worker start failed: exit status 125: pull access denied\n\n");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Workers, StartsOfDifferentWorkersAreSerialised) {
  testkit::write_file(fakes.state_dir() / "slow", "");
  serve();
  std::thread first([&] { EXPECT_EQ(get("/start-worker?name=worker-ocr").status, 200u); });
  std::thread second([&] { EXPECT_EQ(get("/start-worker?name=worker-blur").status, 200u); });
  first.join();
  second.join();
  // Each worker's commands form one unbroken run: the other's first command
  // comes only after the first's `compose up`.
  auto calls = fakes.calls();
  std::vector<std::string> order;
  for (auto& call : calls) {
    std::string worker = call.args.find("worker-ocr") != std::string::npos ? "worker-ocr" : "worker-blur";
    if (call.args.rfind("image inspect", 0) == 0 || call.args.rfind("inspect", 0) == 0) continue;
    if (order.empty() || order.back() != worker) order.push_back(worker);
  }
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(Workers, ServerRetriesWhileThePortIsTaken) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixture.options.control_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  host->startWorkerControlServer("podman", backend.path());
  // A negative check: a server that took the port anyway would show here.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(host->workerControlServerListening());
  // The direct path keeps working meanwhile.
  EXPECT_FALSE(host->startComposeWorker("podman", backend.path(), "worker-ocr").error);
  ::close(blocker);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!host->workerControlServerListening() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(host->workerControlServerListening());
  EXPECT_EQ(get("/stop-worker?name=worker-ocr").status, 200u);
}

TEST_F(Workers, SlowHeaderIsCut) {
  serve();
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(fixture.options.control_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const char partial[] = "GET /start-worker?name=worker-ocr HTTP/1.1\r\nHost: x\r\n";
  ASSERT_GT(::send(client, partial, sizeof partial - 1, 0), 0);
  timeval wait{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[256];
  // The server closes the connection once the header limit passes, without
  // running anything.
  EXPECT_LE(::recv(client, buffer, sizeof buffer, 0), 0);
  ::close(client);
  EXPECT_TRUE(compose_calls().empty());
}

}  // namespace
}  // namespace bexlo::host
