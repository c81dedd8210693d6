// The orchestrator on its own while its broker dies and comes back at the
// same address, over a Unix socket (the native runtime's default) and TCP.
#include <gtest/gtest.h>

#include "core/process.h"
#include "native_testing.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "queue/protocol.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/redis_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::survival {
namespace {

using namespace std::chrono_literals;

class OrchestratorBroker : public ::testing::TestWithParam<bool> {};

unsigned get_status(std::uint16_t port, const std::string& target) {
  net::ClientRequest request;
  request.port = port;
  request.target = target;
  request.timeout = 15s;
  try {
    return static_cast<unsigned>(net::http_request(request).status);
  } catch (const net::ClientError&) {
    return 0;
  }
}

TEST_P(OrchestratorBroker, OutlivesItsBrokerAndServesAgainOnceItIsBack) {
  testkit::RedisServer redis({.unix_socket = GetParam(), .append_only = true});
  testkit::TempDir dir{"bexlo-orch"};
  const auto port = static_cast<std::uint16_t>(testkit::free_port());
  process::Command command;
  command.argv = {BEXLO_ORCHESTRATOR};
  command.env = {{"BEXLO_ORCHESTRATOR_ADDRESS", "127.0.0.1"},
                 {"BEXLO_ORCHESTRATOR_PORT", std::to_string(port)},
                 {"BEXLO_SHARED_DATA", (dir / "shared-data").string()},
                 {"BEXLO_FRONTEND_DIR", (dir / "web").string()},
                 {"TASK_BROKER_URL", redis.url()},
                 {"TASK_RESULT_URL", redis.url()},
                 {"BEXLO_PODMAN_HOST_NAME", "127.0.0.1"},
                 {"BEXLO_DOCKER_HOST_NAME", "127.0.0.1"},
                 {"BEXLO_HOST_CONTROL_PORT", std::to_string(testkit::free_port())}};
  command.output = process::Output::LogFile;
  command.log_file = dir / "orchestrator.log";
  process::Child orchestrator = process::Child::spawn(command);
  ASSERT_TRUE(native::testing::eventually([&] { return get_status(port, "/health") == 200u; }, 60s))
      << testkit::read_file(dir / "orchestrator.log");
  ASSERT_EQ(get_status(port, "/tasks/some-id"), 200u) << "a connection to the broker is pooled now";

  testkit::make_pdf(dir / "a.pdf", 1, "a");
  auto submit = [&] {
    net::MultipartBody form;
    form.file_from_path("files", "a.pdf", "application/pdf", dir / "a.pdf");
    form.file_from_path("files", "b.pdf", "application/pdf", dir / "a.pdf");
    net::ClientRequest request;
    request.method = net::http::verb::post;
    request.port = port;
    request.target = "/tasks/merge-pdf";
    request.timeout = 15s;
    return net::http_request(request, form);
  };
  ASSERT_EQ(submit().status, 200u);

  redis.kill();
  const unsigned while_down = get_status(port, "/tasks/some-id");
  EXPECT_TRUE(while_down == 500u) << "a clear error while the broker is away, got " << while_down;
  const auto refused = submit();
  EXPECT_EQ(refused.status, 500u);
  EXPECT_NE(refused.body.find("The task queue is not reachable; the task was not accepted."), std::string::npos)
      << refused.body;
  redis.start();

  // Stale pooled connections meet the new server: no SIGPIPE, a reconnect.
  EXPECT_TRUE(native::testing::eventually([&] { return get_status(port, "/tasks/some-id") == 200u; }, 30s));
  EXPECT_EQ(submit().status, 200u);
  EXPECT_TRUE(orchestrator.running()) << testkit::read_file(dir / "orchestrator.log");
  EXPECT_EQ(redis.cli({"LLEN", queue::queue_key("merge_pdf_q")}), "2") << "one before, one after; none twice";
}

INSTANTIATE_TEST_SUITE_P(OverSocketAndTcp, OrchestratorBroker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UnixSocket" : "Tcp"; });

}  // namespace
}  // namespace bexlo::survival
