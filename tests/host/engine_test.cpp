// Commands, engine choice, WSL and the Podman machine against fake programs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::HostFixture;
using ::testing::HasSubstr;

// Succeeds for every argument; only --version also prints a line.
const std::string kVersionOk = R"(case "$1" in --version) echo "version 1"; exit 0;; esac
exit 0)";

TEST(Duration, WritesGoStyle) {
  // Zero is plain seconds, and less than a second turns to milliseconds. From a minute up, the
  // smaller units stay even when they are zero: 2h gives 2h0m0s, and 61s splits into 1m1s.
  struct Case {
    std::chrono::nanoseconds duration;
    const char* text;
  } cases[] = {{180s, "3m0s"}, {0s, "0s"}, {1500ms, "1.5s"}, {500ms, "500ms"}, {2h, "2h0m0s"},
               {61s, "1m1s"},  {45min, "45m0s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.duration), c.text);
}

TEST(Quote, EscapesLikeAGoLiteral) {
  EXPECT_EQ(quote("a\"b\\c\nd"), R"("a\"b\\c\nd")");
  // The hex escape in the input ends before y, which is no hex digit, so the input has three
  // characters. A control byte without a short escape comes out as \x and two digits.
  EXPECT_EQ(quote(std::string("x\x01y")), R"("x\x01y")");
}

TEST(Error, KeepsItsCause) {
  Error cause("exit status 1");
  auto wrapped = Error::wrap("Podman makinesi oluşturulamadı: exit status 1: boom", cause);
  // The cause is matched by its own message, although the wrapped message has text before and
  // after it.
  EXPECT_TRUE(wrapped.is("exit status 1"));
  EXPECT_EQ(wrapped.cause().message(), "exit status 1");
  // An Error without a message counts as false, which is why success is checked with EXPECT_FALSE
  // throughout these tests.
  EXPECT_FALSE(Error());
}

TEST(ContainerEngine, ChoosesPodmanFirst) {
  // Each body answers every argument, so "exit 2" fails the version check as well. With exec,
  // sleep takes over the shell's own process, so ending that process ends the sleep too.
  struct Case {
    const char* name;
    const char* podman;  // nullptr: not installed
    const char* docker;
    const char* engine;
  } cases[] = {
      {"both", "exit 0", "exit 0", "podman"},
      {"docker only", nullptr, "exit 0", "docker"},
      {"podman broken", "exit 2", "exit 0", "docker"},
      {"podman version hangs", "exec sleep 30", "exit 0", "docker"},
      {"neither", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and before the host, so no program of the former case is left on
    // PATH.
    FakePrograms fakes;
    if (c.podman) fakes.add("podman", c.podman);
    if (c.docker) fakes.add("docker", c.docker);
    // The cap cuts the 30-second sleep to 300ms, while the recorder still keeps the 5s that the
    // host asked for.
    HostFixture fixture(300ms);
    auto host = fixture.make();
    EXPECT_EQ(host->GetContainerEngine(), c.engine);
    if (c.podman) {
      EXPECT_EQ(fixture.recorder.limit_of("podman --version"), 5s);
    }
  }
}

TEST(EngineInfo, ReportsOutputOrExitStatus) {
  // Output, once trimmed, takes the place of the exit status in the message; the status is shown
  // only when there is no output. Running out of time has a text of its own.
  struct Case {
    const char* name;
    const char* body;
    const char* message;
  } cases[] = {
      {"ready", "exit 0", ""},
      {"empty output", "exit 125", "podman motoru hazır değil: exit status 125"},
      {"with output", "echo '  cannot connect to machine  '; exit 1", "podman motoru hazır değil: cannot connect to machine"},
      {"hangs", "exec sleep 30", "podman motoru zamanında yanıt vermedi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    fakes.add("podman", c.body);
    HostFixture fixture(300ms);
    auto error = fixture.make()->checkEngineInfo("podman", 12s);
    EXPECT_EQ(error.message(), c.message);
    // The 12s given by the caller must reach the command unchanged, whatever the outcome.
    EXPECT_EQ(fixture.recorder.limit_of("podman info"), 12s);
  }
}

TEST(CommandLogged, KeepsOutputAndErrorOfAFailure) {
  FakePrograms fakes;
  // Writes to both streams in turn, so the expected text holds only if they are captured together
  // in the order written.
  fakes.add("podman", "echo out; echo err >&2; echo more; exit 3");
  HostFixture fixture;
  auto host = fixture.make();
  // Neither "logs" nor "deeper" exists yet; the run has to create them.
  auto log = fixture.data / "logs" / "deeper" / "run.log";
  testkit::write_file(fixture.data / "logs-old", "");
  process::Command command;
  command.argv = {"podman", "compose"};
  auto result = host->runCommandLogged(command, log);
  EXPECT_EQ(result.error.message(), "exit status 3");
  EXPECT_EQ(result.output, "out\nerr\nmore\n");
  EXPECT_EQ(testkit::read_file(log), result.output);

  // A second run truncates the log.
  fakes.add("podman", "echo second");
  result = host->runCommandLogged(command, log);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(testkit::read_file(log), "second\n");
}

TEST(CommandLogged, DoesNotRunWhenTheLogCannotBeMade) {
  FakePrograms fakes;
  fakes.add("podman", "exit 0");
  HostFixture fixture;
  // A regular file stands where the log's folder should be, so that folder cannot be made.
  testkit::write_file(fixture.data / "file", "x");
  process::Command command;
  command.argv = {"podman", "compose"};
  auto result = fixture.make()->runCommandLogged(command, fixture.data / "file" / "run.log");
  EXPECT_TRUE(result.error);
  // No recorded call proves that the log is opened before the program is started, not after.
  EXPECT_TRUE(fakes.calls().empty());
}

TEST(Wsl, Outcomes) {
  struct Case {
    const char* name;
    const char* podman;
    const char* wsl;  // nullptr: no wsl program
    const char* message;
    // The exact calls in order. Without podman, WSL is not asked at all; --status is tried only
    // after --version failed, and a working --version ends the check.
    std::vector<std::string> wsl_calls;
  } cases[] = {
      {"docker without podman", nullptr, "exit 0", "", {}},
      {"version works", kVersionOk.c_str(), "exit 0", "", {"wsl --version"}},
      {"old wsl: status works", kVersionOk.c_str(), R"([ "$1" = --status ] && exit 0; echo bad option; exit 1)", "",
       {"wsl --version", "wsl --status"}},
      {"wsl missing: install", kVersionOk.c_str(), nullptr, "REBOOT_REQUIRED", {}},
      {"present but unusable", kVersionOk.c_str(), R"(echo "  WSL 2 needs virtualisation  "; exit 1)",
       "WSL 2 kullanılamıyor: WSL 2 needs virtualisation", {"wsl --version", "wsl --status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    if (c.podman) fakes.add("podman", c.podman);
    fakes.add("docker", "exit 0");
    if (c.wsl) fakes.add("wsl", c.wsl);
    HostFixture fixture;
    auto host = fixture.make();
    if (!c.wsl) {
      // The program appears only once the host runs the installation.
      fixture.recorder.before_run = [&](const std::string& line) {
        // The hook runs just before the command starts, so the fake is in place in time to be run
        // and to record the call.
        if (line == "wsl --install --no-distribution") fakes.add("wsl", "exit 0");
      };
      // Even an installation that succeeds returns an error, REBOOT_REQUIRED, since WSL is not
      // usable yet at that point.
      EXPECT_EQ(host->InitializeWSL().message(), c.message);
      EXPECT_EQ(fakes.calls_starting("wsl").at(0).line(), "wsl --install --no-distribution");
      EXPECT_EQ(fixture.recorder.limit_of("wsl --install"), fixture.options.long_command_limit);
      continue;
    }
    EXPECT_EQ(host->InitializeWSL().message(), c.message);
    std::vector<std::string> seen;
    for (auto& call : fakes.calls_starting("wsl")) seen.push_back(call.line());
    EXPECT_EQ(seen, c.wsl_calls);
    for (auto& call : c.wsl_calls) EXPECT_EQ(fixture.recorder.limit_of(call), 10s);
  }
}

TEST(Wsl, InstallFailureCarriesTheOutput) {
  FakePrograms fakes;
  fakes.add("wsl", R"(echo "Virtual Machine Platform is missing"; exit 1)");
  HostFixture fixture;
  // Here the output is passed on untrimmed: the message ends with the line feed that echo wrote.
  EXPECT_EQ(fixture.make()->InstallWSL().message(),
            "WSL kurulumu başarısız oldu: exit status 1\nDetay: Virtual Machine Platform is missing\n");
}

// Podman whose `info` works once the machine was started.
const std::string kPodmanMachine = R"(
case "$*" in
  --version) exit 0;;
  info) [ -f "$FAKE_DIR/running" ] && exit 0; echo "Cannot connect to Podman"; exit 125;;
  "machine inspect --format {{.State}}")
    [ -f "$FAKE_DIR/exists" ] || { echo "no machine" >&2; exit 125; }
    [ -f "$FAKE_DIR/claims-running" ] && { echo " Running "; exit 0; }
    [ -f "$FAKE_DIR/running" ] && echo running || echo stopped; exit 0;;
  "machine init --memory 4096") touch "$FAKE_DIR/exists"; exit 0;;
  "machine start") touch "$FAKE_DIR/running"; exit 0;;
  "machine stop") rm -f "$FAKE_DIR/running" "$FAKE_DIR/claims-running"; exit 0;;
esac
exit 0)";

// The state files steer the fake: "exists" lets inspect answer, "running" lets info succeed, and
// "claims-running" makes inspect report a running machine while info still fails. Init and start
// create the first two, and stop removes the last two, so each call changes what later ones see.
TEST(PodmanMachine, CarePaths) {
  struct Case {
    const char* name;
    std::vector<const char*> state_files;
    // In the last case the answer " Running " must count as running in spite of its spaces and
    // capital. That is what leads to a stop before the start, where a stopped machine is only
    // started.
    std::vector<std::string> machine_calls;
    bool started;
  } cases[] = {
      {"engine answers", {"exists", "running"}, {}, false},
      {"no machine", {}, {"podman machine inspect --format {{.State}}", "podman machine init --memory 4096",
                          "podman machine start"}, true},
      {"stopped", {"exists"}, {"podman machine inspect --format {{.State}}", "podman machine start"}, true},
      {"running but info fails",
       {"exists", "claims-running"},
       {"podman machine inspect --format {{.State}}", "podman machine inspect --format {{.State}}",
        "podman machine stop", "podman machine start"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    fakes.add("podman", kPodmanMachine);
    for (auto file : c.state_files) testkit::write_file(fakes.state_dir() / file, "");
    HostFixture fixture;
    auto host = fixture.make();
    // The second call, in the message, is evaluated only when the expectation fails, so a passing
    // run adds nothing to the calls compared below.
    EXPECT_FALSE(host->InitializePodman()) << host->InitializePodman().message();
    std::vector<std::string> seen;
    for (auto& call : fakes.calls_starting("podman machine")) seen.push_back(call.line());
    EXPECT_EQ(seen, c.machine_calls);
    EXPECT_EQ(host->machine_started(), c.started);
    // Without a start there is no such command on record, and limit_of would give nullopt.
    if (c.started) {
      EXPECT_EQ(fixture.recorder.limit_of("podman machine start"), 120s);
      EXPECT_EQ(fixture.recorder.limit_of("podman machine inspect"), 10s);
    }
  }
}

TEST(PodmanMachine, LimitsOfCreationAndRepairStop) {
  FakePrograms fakes;
  fakes.add("podman", kPodmanMachine);
  testkit::write_file(fakes.state_dir() / "exists", "");
  testkit::write_file(fakes.state_dir() / "claims-running", "");
  HostFixture fixture;
  auto host = fixture.make();
  // The machine claims to run but info fails, so the repair takes the path through "machine stop",
  // whose limit is checked next.
  EXPECT_FALSE(host->RepairPodmanMachine());
  EXPECT_EQ(fixture.recorder.limit_of("podman machine stop"), 90s);
  EXPECT_EQ(fixture.recorder.limit_of("podman info"), 10s);

  // Replaces PATH and FAKE_DIR instead of adding to them, so the first fakes and their state files
  // are out of sight. With no "exists" file, the repair has to create a machine.
  FakePrograms fresh;
  fresh.add("podman", kPodmanMachine);
  HostFixture second;
  EXPECT_FALSE(second.make()->RepairPodmanMachine());
  EXPECT_EQ(second.recorder.limit_of("podman machine init"), 300s);
}

TEST(PodmanMachine, Failures) {
  {
    FakePrograms fakes;
    // Docker is installed, yet the repair works on the podman machine and cannot do without podman
    // itself.
    fakes.add("docker", "exit 0");
    HostFixture fixture;
    EXPECT_EQ(fixture.make()->RepairPodmanMachine().message(),
              "Podman komut satırı bulunamadı. Önce Podman Desktop'ı kurun veya onarın");
  }
  {
    FakePrograms fakes;
    // Fails only for info, so docker still passes as installed and is chosen before its engine
    // turns out not to answer.
    fakes.add("docker", R"([ "$1" = info ] && { echo "Cannot connect to the Docker daemon"; exit 1; }; exit 0)");
    HostFixture fixture;
    EXPECT_EQ(fixture.make()->InitializePodman().message(),
              "docker motoru hazır değil: Cannot connect to the Docker daemon");
    EXPECT_EQ(fixture.recorder.limit_of("docker info"), 20s);
  }
  {
    FakePrograms fakes;
    HostFixture fixture;
    EXPECT_EQ(fixture.make()->InitializePodman().message(),
              "Podman veya Docker sisteminizde bulunamadı! Lütfen bir container motoru kurun");
  }
  {
    FakePrograms fakes;
    // Inspect falls through to exit 125, which reads as no machine and leads to init. Its status 4
    // and trimmed output make up the message.
    fakes.add("podman", R"(case "$*" in --version) exit 0;; "machine init --memory 4096") echo " no space "; exit 4;; esac
exit 125)");
    HostFixture fixture;
    auto error = fixture.make()->InitializePodman();
    EXPECT_EQ(error.message(), "Podman makinesi oluşturulamadı: exit status 4: no space");
    EXPECT_TRUE(error.is("exit status 4"));
  }
  {
    // Started, but the engine never answers: the 90-second wait ends it.
    FakePrograms fakes;
    fakes.add("podman", R"(case "$*" in --version) exit 0;; "machine inspect --format {{.State}}") echo stopped; exit 0;;
"machine start") exit 0;; info) echo "still booting"; exit 125;; esac
exit 0)");
    HostFixture fixture;
    auto host = fixture.make();
    auto error = host->InitializePodman();
    EXPECT_EQ(error.message(), "Podman makinesi hazır hale gelmedi: podman motoru hazır değil: still booting");
    EXPECT_TRUE(host->machine_started());
    // One sleep per second of the wait. The clock is fake, so the 90 seconds pass without real
    // waiting.
    EXPECT_EQ(fixture.clock.sleeps().size(), 90u);
  }
  {
    FakePrograms fakes;
    // Stop works and start fails. The message nests from the outside in: the repair, the start,
    // the exit status, then the trimmed output.
    fakes.add("podman", R"(case "$*" in --version) exit 0;; "machine inspect --format {{.State}}") echo running; exit 0;;
"machine stop") exit 0;; "machine start") echo "vm boot failed"; exit 5;; esac
exit 125)");
    HostFixture fixture;
    EXPECT_EQ(fixture.make()->RepairPodmanMachine().message(),
              "verileri silmeden yapılan Podman onarımı başarısız oldu: Podman makinesi başlatılamadı: exit status 5: "
              "vm boot failed");
  }
}

TEST(PodmanMachine, FirewallDropInIs37BytesEveryTime) {
  FakePrograms fakes;
  // Saves what tee receives on standard input under the number of files saved so far: dropin0 for
  // the first repair, dropin1 for the second.
  fakes.add("podman", R"(case "$*" in *" tee "*) n=$(ls "$FAKE_DIR" | grep -c dropin); cat > "$FAKE_DIR/dropin$n";; esac
exit 0)");
  HostFixture fixture;
  auto host = fixture.make();
  std::vector<std::string> messages;
  EXPECT_FALSE(host->repairPodmanFirewallBackend([&](const std::string& m) { messages.push_back(m); }));
  // An empty callback must be accepted. As this run reports to nobody, only one message is
  // expected below.
  EXPECT_FALSE(host->repairPodmanFirewallBackend({}));
  const std::string expected = "[network]\nfirewall_driver=\"nftables\"\n";
  // 10 bytes for the section line and 27 for the setting, each with its line feed.
  ASSERT_EQ(expected.size(), 37u);
  EXPECT_EQ(testkit::read_file(fakes.state_dir() / "dropin0"), expected);
  EXPECT_EQ(testkit::read_file(fakes.state_dir() / "dropin1"), expected);
  EXPECT_EQ(messages, std::vector<std::string>{"Eski Podman iptables ayarı tespit edildi; Netavark nftables olarak onarılıyor..."});
  auto calls = fakes.calls();
  // Two calls for each of the two repairs: mkdir comes first, because tee does not create folders.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].line(), "podman machine ssh -- sudo mkdir -p /etc/containers/containers.conf.d");
  EXPECT_EQ(calls[1].line(), "podman machine ssh -- sudo tee /etc/containers/containers.conf.d/99-bexlo-netavark.conf");

  // Now every command fails, so the first one already ends the repair.
  fakes.add("podman", R"(echo " denied "; exit 1)");
  EXPECT_EQ(host->repairPodmanFirewallBackend({}).message(), "Podman firewall ayarı onarılamadı: exit status 1: denied");
}

}  // namespace
}  // namespace bexlo::host
