// The real `bexlo` command with the real orchestrator, Redis and a worker:
// it comes up healthy, and SIGTERM leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include "bexlo_command.h"
#include "host/native/instance_lock.h"
#include "native_testing.h"
#include "net/client.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;

TEST(BexloEndToEnd, RunsHealthyAndStopsEverythingOnSigterm) {
  BexloCommand bexlo;
  process::Child running = bexlo.spawn();
  const std::string banner = "Bexlo is running at http://127.0.0.1:" + std::to_string(bexlo.port());
  ASSERT_TRUE(bexlo.wait_for_output(banner, 200s)) << bexlo.output();
  EXPECT_NE(bexlo.output().find("Data folder: " + bexlo.data_dir().string()), std::string::npos) << bexlo.output();

  net::ClientRequest health;
  health.port = bexlo.port();
  health.target = "/health";
  EXPECT_EQ(net::http_request(health).status, 200u);

  // A worker, as the orchestrator would ask for one.
  net::ClientRequest start;
  start.port = bexlo.control_port();
  start.target = "/start-worker?name=worker-merge";
  start.timeout = 30s;
  ASSERT_EQ(net::http_request(start).status, 200u);

  const std::set<pid_t> children = testing::descendants(running.pid());
  std::multiset<std::string> names;
  for (pid_t pid : children) names.insert(testing::process_name(pid));
  EXPECT_EQ(names.count("redis-server"), 1u);
  EXPECT_EQ(names.count("worker-merge"), 1u);
  // The kernel keeps 15 characters of a command name.
  EXPECT_EQ(names.count(std::string("bexlo-orchestrator").substr(0, 15)), 1u);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid << " " << testing::process_name(pid);
  EXPECT_FALSE(std::filesystem::exists(bexlo.data_dir() / "run" / "redis.sock"));
  EXPECT_TRUE(InstanceLock::acquire(bexlo.data_dir() / "run" / "bexlo.lock").has_value());
  EXPECT_NE(testkit::read_file(bexlo.data_dir() / "worker-worker-merge-compose.log").find("worker-merge ended"),
            std::string::npos);
}

TEST(BexloEndToEnd, AMergeGoesThroughTheWorkerTheOrchestratorAskedFor) {
  BexloCommand bexlo;
  testkit::make_pdf(bexlo.dir() / "a.pdf", 1, "a");
  testkit::make_pdf(bexlo.dir() / "b.pdf", 2, "b");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  net::MultipartBody form;
  form.file_from_path("files", "a.pdf", "application/pdf", bexlo.dir() / "a.pdf");
  form.file_from_path("files", "b.pdf", "application/pdf", bexlo.dir() / "b.pdf");
  net::ClientRequest submit;
  submit.method = net::http::verb::post;
  submit.port = bexlo.port();
  submit.target = "/tasks/merge-pdf";
  submit.timeout = 60s;
  net::ClientResponse submitted = net::http_request(submit, form);
  ASSERT_EQ(submitted.status, 200u) << submitted.body;
  const std::string task = submitted.json().at("task_id").get<std::string>();

  Json status;
  net::ClientRequest poll;
  poll.port = bexlo.port();
  poll.target = "/tasks/" + task;
  ASSERT_TRUE(testing::eventually(
      [&] {
        status = net::http_request(poll).json();
        return status.value("status", "") == "SUCCESS" || status.value("status", "") == "FAILURE";
      },
      120s))
      << status.dump();
  ASSERT_EQ(status.value("status", ""), "SUCCESS") << status.dump();
  const std::string download = status.at("result").at("download_url").get<std::string>();
  const auto merged = bexlo.data_dir() / "shared-data" / "outputs" / std::filesystem::path(download).filename();
  EXPECT_EQ(testkit::page_texts(merged), (std::vector<std::string>{"a page 1", "b page 1", "b page 2"}));

  // The orchestrator had the worker started through the control server.
  EXPECT_NE(testkit::read_file(bexlo.data_dir() / "worker-worker-merge-compose.log").find("started worker-merge"),
            std::string::npos);
  const std::set<pid_t> children = testing::descendants(running.pid());
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

TEST(BexloEndToEnd, AnOrchestratorThatDiesTakesTheRestDown) {
  BexloCommand bexlo;
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  const std::set<pid_t> children = testing::descendants(running.pid());
  pid_t orchestrator = 0;
  for (pid_t pid : children) {
    if (testing::process_name(pid) == std::string("bexlo-orchestrator").substr(0, 15)) orchestrator = pid;
  }
  ASSERT_NE(orchestrator, 0);
  ASSERT_EQ(::kill(orchestrator, SIGKILL), 0);

  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 1) << bexlo.output();
  EXPECT_NE(bexlo.output().find("the orchestrator ended (signal 9)"), std::string::npos) << bexlo.output();
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

}  // namespace
}  // namespace bexlo::native
