// The real `bexlo` command with the real orchestrator, Redis and a worker:
// it comes up healthy, and SIGTERM leaves no process behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "bexlo_command.h"
#include "host/native/instance_lock.h"
#include "host/native/settings.h"
#include "native_testing.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "stack_client.h"
#include "testkit/pdf_fixtures.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;
using testing::StackClient;

// Starts the command, checks its health and asks for one worker, then notes every descendant while
// the tree is still whole. After SIGTERM it checks that those processes, the Redis socket and the
// hold on the instance lock are all gone.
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
  // The control server listens on its own port, apart from the one that answers /health.
  start.port = bexlo.control_port();
  start.target = "/start-worker?name=worker-merge";
  start.timeout = 30s;
  ASSERT_EQ(net::http_request(start).status, 200u);

  // Has to be taken before the signal: once the parent is dead its children hang under another
  // process and can't be found from its pid.
  const std::set<pid_t> children = testing::descendants(running.pid());
  // A multiset keeps duplicates, so the counts of 1 below also fail when a second Redis, worker or
  // orchestrator was started.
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
  // Checked without polling: every child must already be gone, or a zombie, by the time the
  // command itself has exited.
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid << " " << testing::process_name(pid);
  EXPECT_FALSE(std::filesystem::exists(bexlo.data_dir() / "run" / "redis.sock"));
  // Taking the lock from here works only if the ended command no longer holds it.
  EXPECT_TRUE(InstanceLock::acquire(bexlo.data_dir() / "run" / "bexlo.lock").has_value());
  EXPECT_NE(testkit::read_file(bexlo.data_dir() / "worker-worker-merge-compose.log").find("worker-merge ended"),
            std::string::npos);
}

// Kills the host with no chance to tidy up, then starts a second one on the same data folder and
// ports. The second start must end the old children before it announces itself, and must then
// serve requests and start a worker as usual.
TEST(BexloEndToEnd, AStartAfterTheHostWasKilledEndsWhatItLeftAndComesUp) {
  BexloCommand bexlo;
  process::Child first = bexlo.spawn();
  const std::string banner = "Bexlo is running at http://127.0.0.1:" + std::to_string(bexlo.port());
  ASSERT_TRUE(bexlo.wait_for_output(banner, 200s)) << bexlo.output();
  net::ClientRequest start;
  start.port = bexlo.control_port();
  start.target = "/start-worker?name=worker-merge";
  start.timeout = 30s;
  ASSERT_EQ(net::http_request(start).status, 200u);
  const std::set<pid_t> children = testing::descendants(first.pid());
  // Redis, the orchestrator and the merge worker make at least three; with an empty set the loop
  // that checks they are gone would pass without checking anything.
  ASSERT_GE(children.size(), 3u);

  // No handler runs: only the kernel and the next start can clean up.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // Waits until the first host has really ended, so that the second isn't started beside a live
  // one.
  ASSERT_TRUE(first.wait_for(30s).has_value());

  std::filesystem::remove(bexlo.output_file());  // so the banner waited for is the second run's
  process::Child second = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output(banner, 200s)) << bexlo.output();
  // These are the first run's processes. Nothing polls here, so they must be gone by the time the
  // second banner is printed.
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid << " " << testing::process_name(pid);
  net::ClientRequest health;
  health.port = bexlo.port();
  health.target = "/health";
  EXPECT_EQ(net::http_request(health).status, 200u);
  // The same request object is sent again; it works because both runs use the same control port.
  ASSERT_EQ(net::http_request(start).status, 200u) << "its control server took the port back";

  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  auto ended = second.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

// Merges, splits and deletes pages through the public routes. Each fixture page carries its own
// text, such as "a page 1", so the results show which pages came out and in what order, not just
// how many.
TEST(BexloEndToEnd, PdfPageToolsWorkThroughTheWholeStack) {
  BexloCommand bexlo;
  testkit::make_pdf(bexlo.dir() / "a.pdf", 2, "a");
  testkit::make_pdf(bexlo.dir() / "b.pdf", 3, "b");
  testkit::make_pdf(bexlo.dir() / "c.pdf", 1, "c");
  testkit::make_pdf(bexlo.dir() / "long.pdf", 12, "l");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient client(bexlo.port());
  const auto downloads = bexlo.dir() / "downloads";

  net::MultipartBody merge;
  // The three uploads share the field name "files", and their order in the form is the page order
  // expected of the merged file: 2 + 3 + 1 pages.
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"})
    merge.file_from_path("files", name, "application/pdf", bexlo.dir() / name);
  Json merged = client.run("/tasks/merge-pdf", merge);
  ASSERT_EQ(merged.value("status", ""), "SUCCESS") << merged.dump();
  EXPECT_EQ(testkit::page_texts(client.download(merged, downloads)),
            (std::vector<std::string>{"a page 1", "a page 2", "b page 1", "b page 2", "b page 3", "c page 1"}));

  net::MultipartBody split;
  split.file_from_path("file", "long.pdf", "application/pdf", bexlo.dir() / "long.pdf");
  // Each number is the last page of a part: cutting 12 pages after 5 and 10 gives 1-5, 6-10 and
  // 11-12, hence 5, 5 and 2 pages.
  split.field("split_pages", "5, 10");
  Json parts = client.run("/tasks/split-pdf", split);
  ASSERT_EQ(parts.value("status", ""), "SUCCESS") << parts.dump();
  std::vector<std::pair<std::string, int>> entries;
  for (const auto& entry : testkit::read_zip(client.download(parts, downloads))) {
    // The entries are written out because page_count() works on a file, not on bytes in memory.
    testkit::write_file(downloads / entry.name, entry.data);
    entries.emplace_back(entry.name, testkit::page_count(downloads / entry.name));
  }
  // The entries are named after the uploaded file and each part's pages.
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{
                         {"long_1-5.pdf", 5}, {"long_6-10.pdf", 5}, {"long_11-12.pdf", 2}}));

  net::MultipartBody remove;
  remove.file_from_path("file", "long.pdf", "application/pdf", bexlo.dir() / "long.pdf");
  // A range and a single page in one list: pages 1 to 10 and 12 go, which leaves page 11 alone.
  remove.field("pages_to_delete", "1-10, 12");
  Json removed = client.run("/tasks/delete-pdf-pages", remove);
  ASSERT_EQ(removed.value("status", ""), "SUCCESS") << removed.dump();
  EXPECT_EQ(testkit::page_texts(client.download(removed, downloads)), (std::vector<std::string>{"l page 11"}));

  // The orchestrator had both workers started through the control server.
  for (const char* worker : {"worker-merge", "worker-split"}) {
    const auto log = bexlo.data_dir() / "logs" / (std::string(worker) + ".log");
    EXPECT_NE(testkit::read_file(log).find(std::string(worker) + " ready on queue"), std::string::npos) << worker;
  }
  // Taken after the tools have run, so the workers started on demand are among the processes that
  // must be gone at the end.
  const std::set<pid_t> children = testing::descendants(running.pid());
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

// Lets the orchestrator come up once, kills it, and makes each restart fail. The host must pause
// longer after each death, give up on the fifth, end its other children and exit with 1 without
// being signalled itself.
TEST(BexloEndToEnd, AnOrchestratorThatKeepsDyingIsGivenUpAndTakesTheRestDown) {
  BexloCommand bexlo;
  // The real orchestrator the first time; every start after that fails.
  const auto real = NativeSettings::from_environment().orchestrator_bin;
  const auto marker = bexlo.dir() / "started-once";
  // The marker file tells the first start from later ones, which print a message and exit with 3.
  // `exec` turns the script's own process into the real orchestrator; otherwise the host would be
  // watching a shell, and the kill below would not reach it as signal 9.
  bexlo.env["BEXLO_ORCHESTRATOR_BIN"] =
      bexlo
          .script("orchestrator", "if [ -e '" + marker.string() + "' ]; then echo 'cannot start again'; exit 3; fi\n" +
                                      "touch '" + marker.string() + "'\nexec '" + real.string() + "'")
          .string();
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  const std::set<pid_t> children = testing::descendants(running.pid());
  pid_t orchestrator = 0;
  for (pid_t pid : children) {
    if (testing::process_name(pid) == std::string("bexlo-orchestrator").substr(0, 15)) orchestrator = pid;
  }
  // Must come before the kill: pid 0 would send SIGKILL to the test's own process group.
  ASSERT_NE(orchestrator, 0);
  ASSERT_EQ(::kill(orchestrator, SIGKILL), 0);

  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 1) << bexlo.output();
  const std::string output = bexlo.output();
  // The first death is the kill above, so it is reported as a signal; the later ones report an
  // exit status.
  EXPECT_NE(output.find("bexlo: the orchestrator died (signal 9); starting it again in 500 ms (death 1 of at most 4"),
            std::string::npos)
      << output;
  // Doubling from 500 ms gives 1000, 2000 and then 4000 ms after the fourth death, about 7.5 s of
  // pauses in all, well within the 120 s allowed above.
  EXPECT_NE(output.find("starting it again in 4000 ms (death 4"), std::string::npos) << "the pause doubles";
  // Four restarts are allowed, so the fifth death in a row is final, and it is the script's exit 3
  // that gets reported.
  EXPECT_NE(output.find("bexlo: the orchestrator died 5 times in a row, last: exit status 3"), std::string::npos)
      << output;
  EXPECT_NE(output.find("cannot start again"), std::string::npos) << "with the end of its log";
  // The deaths must also be in the host's own log file, not just in what the command printed.
  const std::string host_log = testkit::read_file(bexlo.data_dir() / "logs" / "bexlo.log");
  EXPECT_NE(host_log.find("the orchestrator died (signal 9)"), std::string::npos) << host_log;
  for (pid_t pid : children) EXPECT_TRUE(testing::process_gone(pid)) << pid;
}

}  // namespace
}  // namespace bexlo::native
