// The `bexlo` command's start-up failures and its single-instance guard,
// with stand-in orchestrators that fail or never become healthy.
#include "bexlo_command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/native/instance_lock.h"
#include "native_testing.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(BexloCommand, RefusesAnOrchestratorPortThatIsTaken) {
  BexloCommand bexlo;
  // The socket listens before the command starts and is closed only after run() has returned, so
  // the port is taken for the whole run.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(bexlo.port());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  process::Result result = bexlo.run();
  ::close(fd);
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(contains(result.output, "port " + std::to_string(bexlo.port()) + " on 127.0.0.1 is already in use"))
      << result.output;
}

TEST(BexloCommand, SaysWhenTheOrchestratorIsMissing) {
  BexloCommand bexlo;
  // The path lies in this test's own temporary folder, where nothing creates it.
  bexlo.env["BEXLO_ORCHESTRATOR_BIN"] = (bexlo.dir() / "no-such-orchestrator").string();
  process::Result result = bexlo.run();
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(contains(result.output,
                       "the orchestrator executable is missing: " + (bexlo.dir() / "no-such-orchestrator").string()))
      << result.output;
}

TEST(BexloCommand, AnOrchestratorThatEndsAtStartFailsWithItsLogAndStopsRedis) {
  BexloCommand bexlo;
  // The shell that runs the script expands the two variables, not this test, so the first line
  // printed shows the address and port the command handed over. The exit status 3 must come back
  // in the message, while the command itself ends with 1.
  bexlo.env["BEXLO_ORCHESTRATOR_BIN"] =
      bexlo
          .script("orchestrator",
                  "echo \"listening on $BEXLO_ORCHESTRATOR_ADDRESS:$BEXLO_ORCHESTRATOR_PORT\"\n"
                  "echo \"cannot read the settings\"\nexit 3")
          .string();
  process::Result result = bexlo.run();
  EXPECT_EQ(result.exit_code, 1) << result.output;
  EXPECT_TRUE(contains(result.output, "the orchestrator ended at start (exit status 3)")) << result.output;
  EXPECT_TRUE(contains(result.output, "listening on 127.0.0.1:" + std::to_string(bexlo.port()))) << result.output;
  EXPECT_TRUE(contains(result.output, "cannot read the settings")) << result.output;
  // Redis had started and was shut down, not left behind.
  EXPECT_TRUE(contains(testkit::read_file(bexlo.data_dir() / "logs" / "redis.log"), "ready to exit"));
  // The socket file lies in the data folder, which outlives the run, so its absence shows that
  // Redis removed it while shutting down.
  EXPECT_FALSE(std::filesystem::exists(bexlo.data_dir() / "run" / "redis.sock"));
}

TEST(BexloCommand, OpensTheHostLogAndPrintsTheStartUpRunOnTheTerminal) {
  // One language a run: the setting, else the locale.
  struct Case {
    // An empty setting takes BEXLO_LANG out of the environment, undoing the "en" that the
    // BexloCommand constructor puts there; only then does the locale decide.
    std::optional<std::string> setting, locale;
    std::string starting, failed, other_language;
  };
  // In the first row the Turkish setting wins over a neutral locale, in the second the locale
  // alone gives Turkish, and in the third neither does, which leaves English. The last text of
  // each row is a fragment of the other language that must appear nowhere in the output.
  const std::vector<Case> cases = {
      {"tr", "C.UTF-8", "Yerel servisler başlatılıyor (veri klasörü: ", "Yerel servisler başlatılamadı: ",
       "Starting"},
      {std::nullopt, "tr_TR.UTF-8", "Yerel servisler başlatılıyor (veri klasörü: ", "Yerel servisler başlatılamadı: ",
       "Starting"},
      {std::nullopt, "C.UTF-8", "Starting the local services (data folder: ",
       "The local services could not be started: ", "başlat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(no setting)") + " " + c.locale.value_or(""));
    BexloCommand bexlo;
    bexlo.env["BEXLO_LANG"] = c.setting;
    // LC_ALL and LC_MESSAGES take precedence over LANG. Left in place, a value from the machine
    // running the tests would override the locale of the row.
    bexlo.env["LC_ALL"] = std::nullopt;
    bexlo.env["LC_MESSAGES"] = std::nullopt;
    bexlo.env["LANG"] = c.locale;
    bexlo.env["BEXLO_ORCHESTRATOR_BIN"] = bexlo.script("orchestrator", "exit 3").string();
    process::Result result = bexlo.run();
    EXPECT_EQ(result.exit_code, 1) << result.output;
    // The start-up run's progress as a plain line, then its outcome.
    EXPECT_TRUE(contains(result.output, "\n" + c.starting + bexlo.data_dir().string() + ")...\n")) << result.output;
    EXPECT_TRUE(contains(result.output, "bexlo: " + c.failed + "the orchestrator ended at start")) << result.output;
    EXPECT_FALSE(contains(result.output, c.other_language)) << result.output;
    // One folder of logs, the host's own among them.
    const std::string host_log = testkit::read_file(bexlo.data_dir() / "logs" / "bexlo.log");
    // This title is expected in all three rows, the English one included: the language chosen for
    // the terminal doesn't change it.
    EXPECT_TRUE(contains(host_log, "=== Bexlo Başlatıldı ===")) << host_log;
    EXPECT_TRUE(contains(host_log, "runtime: native processes")) << host_log;
    EXPECT_FALSE(std::filesystem::exists(bexlo.data_dir() / "Logs"));
  }
}

TEST(BexloCommand, GivesTheOrchestratorItsEnvironment) {
  BexloCommand bexlo;
  const auto seen = bexlo.dir() / "seen.env";
  bexlo.env["BEXLO_MAX_UPLOAD_BYTES"] = "12345";
  bexlo.env["BEXLO_TASK_POLL_MS"] = "77";
  bexlo.env["BEXLO_ORCHESTRATOR_BIN"] = bexlo.script("orchestrator", "env > " + seen.string() + "\nexit 3").string();
  process::Result result = bexlo.run();
  ASSERT_EQ(result.exit_code, 1) << result.output;
  const std::string env = testkit::read_file(seen);
  const std::string data = bexlo.data_dir().string();
  // Each entry ends with a line break, so that a longer value can't pass for the expected one:
  // BEXLO_TASK_POLL_MS=770 would not match the entry for 77.
  for (const std::string& expected : std::vector<std::string>{
           "BEXLO_ORCHESTRATOR_ADDRESS=127.0.0.1\n",
           "BEXLO_ORCHESTRATOR_PORT=" + std::to_string(bexlo.port()) + "\n",
           "BEXLO_SHARED_DATA=" + data + "/shared-data\n",
           "BEXLO_FRONTEND_DIR=" + (bexlo.dir() / "web").string() + "\n",
           "TASK_BROKER_URL=unix://" + data + "/run/redis.sock?db=0\n",
           "TASK_RESULT_URL=unix://" + data + "/run/redis.sock?db=0\n",
           "BEXLO_PODMAN_HOST_NAME=127.0.0.1\n",
           "BEXLO_DOCKER_HOST_NAME=127.0.0.1\n",
           "BEXLO_HOST_CONTROL_PORT=" + std::to_string(bexlo.control_port()) + "\n",
           "BEXLO_MAX_UPLOAD_BYTES=12345\n",
           "BEXLO_TASK_POLL_MS=77\n",
       }) {
    EXPECT_TRUE(contains(env, expected)) << expected << " not in\n" << env;
  }
  // The test makes none of these folders; the command must have created them before the
  // orchestrator ended.
  for (const auto& folder : {"shared-data/inputs", "shared-data/outputs", "logs", "run"}) {
    EXPECT_TRUE(std::filesystem::is_directory(bexlo.data_dir() / folder)) << folder;
  }
  // The BexloCommand constructor only names this folder in BEXLO_FRONTEND_DIR, so its existence is
  // the command's work too.
  EXPECT_TRUE(std::filesystem::is_directory(bexlo.dir() / "web"));
}

TEST(BexloCommand, ASecondInstanceOnTheSameDataFolderIsRefused) {
  BexloCommand first;
  // Never healthy: the first instance waits for it, holding its lock.
  first.env["BEXLO_ORCHESTRATOR_BIN"] = first.script("orchestrator", "exec sleep 600").string();
  process::Child running = first.spawn();
  ASSERT_TRUE(first.wait_for_output("orchestrator (pid", 60s)) << first.output();
  const std::set<pid_t> children = testing::descendants(running.pid());
  EXPECT_EQ(children.size(), 2u);  // redis-server and the stand-in

  // Only the two free ports of this object are used; the data folder is the first instance's. With
  // ports of its own, the second instance can't be turned away for a taken port, which leaves the
  // shared folder as the reason.
  BexloCommand second;
  process::Command command;
  command.argv = {BEXLO_COMMAND,
                  "--data-dir",
                  first.data_dir().string(),
                  "--port",
                  std::to_string(second.port()),
                  "--control-port",
                  std::to_string(second.control_port())};
  command.env = first.env;
  command.time_limit = 60s;
  process::Result refused = process::run(command);
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_TRUE(contains(refused.output, "another Bexlo (pid " + std::to_string(running.pid()) +
                                           ") is already running with the data folder " + first.data_dir().string()))
      << refused.output;

  // A stop while it waits for the orchestrator leaves nothing behind.
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(60s);
  ASSERT_TRUE(ended.has_value());
  // Status 0 means the command handled the signal and ended by itself; a stop on request isn't
  // reported as a failed start.
  EXPECT_EQ(ended->exit_code, 0) << first.output();
  for (pid_t child : children) EXPECT_TRUE(testing::process_gone(child)) << child;
  // The lock can be taken again from this process, so the first instance no longer holds it.
  EXPECT_TRUE(InstanceLock::acquire(first.data_dir() / "run" / "bexlo.lock").has_value());
}

}  // namespace
}  // namespace bexlo::native
