// The stack's start-up run and shut-down against a fake Podman and Docker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::HostFixture;
using testing::LocalServer;
namespace fs = std::filesystem;

// An engine on which every image exists. `compose up` answers with
// $FAKE_DIR/up-output and fails while $FAKE_DIR/up-failures counts down.
const std::string kEngine = R"(
case "$*" in
  "compose -p backend up -d")
    left=$(cat "$FAKE_DIR/up-failures" 2>/dev/null || echo 0)
    if [ "$left" -gt 0 ]; then echo $((left-1)) > "$FAKE_DIR/up-failures"; cat "$FAKE_DIR/up-output"; exit 125; fi
    echo "Container backend-orchestrator-1 Started"; exit 0;;
  "machine ssh -- ip route show default") cat "$FAKE_DIR/route" 2>/dev/null; exit 0;;
  "ps -q") cat "$FAKE_DIR/running-containers" 2>/dev/null; exit 0;;
  *" tee "*) cat > "$FAKE_DIR/dropin"; exit 0;;
esac
exit 0)";

struct Stack : ::testing::Test {
  FakePrograms fakes;
  HostFixture fixture;
  testkit::TempDir tree{"bexlo-tree"};
  std::vector<std::string> messages;
  Progress progress = [this](const std::string& m) { messages.push_back(m); };
  std::unique_ptr<Host> host;
  fs::path backend;

  void SetUp() override {
    testkit::write_file(tree / "version.txt", "1.0.39\n");
    for (const char* file : {"docker-compose.yml", "frontend/index.html", "frontend/vendor/pdfjs/pdf.worker.min.js",
                             "orchestrator/main.cpp", "services/common/queue/task_queue.cpp",
                             "services/runtime/Dockerfile", "services/models/speech.bin", "services/models/vad.bin",
                             "services/runtime/source/src/whisper_server/main.cpp"}) {
      fs::create_directories((tree.path() / file).parent_path());
      testkit::write_file(tree.path() / file, std::string("content of ") + file);
    }
    fixture.options.speech_model = "services/models/speech.bin";
    fixture.options.speech_model_min_bytes = 1;
    fixture.options.vad_model = "services/models/vad.bin";
    fixture.options.vad_model_min_bytes = 1;
    fixture.options.control_port = static_cast<std::uint16_t>(testkit::free_port());
    fixture.options.orchestrator_port = static_cast<std::uint16_t>(testkit::free_port());
    fakes.add("podman", kEngine);
  }
  void make() {
    host = fixture.make(tree.path());
    backend = host->GetBackendDir();
  }
  void fail_up(int times, const std::string& output) {
    testkit::write_file(fakes.state_dir() / "up-failures", std::to_string(times));
    testkit::write_file(fakes.state_dir() / "up-output", output);
  }
};

TEST_F(Stack, CurrentMachineStartsQuickly) {
  make();
  ::setenv("DOCKER_HOST", "tcp://elsewhere", 1);
  ::setenv("NETAVARK_FW", "iptables", 1);
  ASSERT_FALSE(host->StartContainers(progress));
  messages.clear();
  ASSERT_FALSE(host->StartContainers(progress));
  EXPECT_EQ(messages, (std::vector<std::string>{"Donanımdan bağımsız, kararlı çalışma ortamı kullanılıyor.",
                                                "Sistem zaten hazır. Hızlı başlatılıyor...",
                                                "Arka plan servisleri başlatılıyor..."}));
  EXPECT_EQ(std::getenv("DOCKER_HOST"), nullptr);
  auto up = fakes.calls_starting("podman compose -p backend up -d");
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(up[1].cwd, backend.string());
  EXPECT_EQ(up[1].netavark_fw, "");
  EXPECT_EQ(up[1].provider, (backend / "docker-compose.exe").string());
  EXPECT_EQ(fixture.recorder.limit_of("podman compose -p backend up -d"), 300s);
  EXPECT_EQ(testkit::read_file(backend / "compose-startup.log"), "Container backend-orchestrator-1 Started\n");
  EXPECT_TRUE(fakes.calls_starting("podman pull").empty());
  EXPECT_EQ(fakes.calls_starting("podman build").size(), 1u);
}

// The window closes while an image is still being pulled: the pull is
// ended, and neither the build nor `compose up` follows the stop.
TEST_F(Stack, CancelDuringAPullEndsTheRunAndStartsNothingAfterIt) {
  fakes.add("podman", R"(
case "$*" in
  "image inspect"*) exit 1;;
  "pull "*) sleep 60; exit 0;;
esac
exit 0)");
  make();
  std::promise<void> pulling;
  std::once_flag once;
  fixture.recorder.before_run = [&](const std::string& line) {
    if (line.rfind("podman pull", 0) == 0) std::call_once(once, [&] { pulling.set_value(); });
  };
  auto run = std::async(std::launch::async, [&] { return host->OrchestrateAI(progress); });
  ASSERT_EQ(pulling.get_future().wait_for(60s), std::future_status::ready);
  host->CancelStartup();
  // CancelStartup returns once the run has ended; a pull left running (a
  // minute) would still hold it here. The run's thread hands its answer to
  // the future a moment after it has counted itself out, hence the short grace.
  ASSERT_EQ(run.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(run.get().message(), "Başlatma iptal edildi: Bexlo kapatılıyor.");
  EXPECT_EQ(fakes.calls_starting("podman pull").size(), 1u);
  EXPECT_TRUE(fakes.calls_starting("podman build").empty());
  EXPECT_TRUE(fakes.calls_starting("podman compose -p backend up").empty());
  EXPECT_FALSE(host->workerControlServerListening());

  // The stop itself still runs its commands; another start does nothing.
  host->StopContainers();
  EXPECT_EQ(fakes.calls_starting("podman compose -p backend --profile ondemand stop").size(), 1u);
  EXPECT_EQ(host->OrchestrateAI(progress).message(), "Başlatma iptal edildi: Bexlo kapatılıyor.");
  EXPECT_TRUE(fakes.calls_starting("podman compose -p backend up").empty());
}

TEST_F(Stack, HostAddressFromTheRouteLine) {
  testkit::write_file(fakes.state_dir() / "route", "default via 172.20.0.1 dev eth0 proto kernel\n");
  make();
  ASSERT_FALSE(host->StartContainers(progress));
  EXPECT_EQ(testkit::read_file(backend / "frontend/host_ip.txt"), "172.20.0.1");

  // No "via" field: the earlier file stays.
  testkit::write_file(fakes.state_dir() / "route", "default dev eth0 via\n");
  ASSERT_FALSE(host->StartContainers(progress));
  EXPECT_EQ(testkit::read_file(backend / "frontend/host_ip.txt"), "172.20.0.1");
}

TEST_F(Stack, DockerWritesItsHostName) {
  fs::remove(fakes.bin_dir() / "podman");
  fakes.add("docker", kEngine);
  make();
  ASSERT_FALSE(host->StartContainers(progress));
  EXPECT_EQ(testkit::read_file(backend / "frontend/host_ip.txt"), "host.docker.internal");
  EXPECT_EQ(fakes.calls_starting("docker compose -p backend up -d").at(0).provider,
            (backend / "docker-compose.exe").string());
  EXPECT_TRUE(fakes.calls_starting("podman").empty());
}

TEST_F(Stack, OtherComposeFailureEndsTheRun) {
  fail_up(1, "Error: image not known\n");
  make();
  auto error = host->StartContainers(progress);
  EXPECT_EQ(error.message(), "Podman up işleminde hata oluştu: exit status 125\nDetay: Error: image not known\n");
  EXPECT_EQ(testkit::read_file(backend / "compose-startup.log"), "Error: image not known\n");
  EXPECT_TRUE(fakes.calls_starting("podman machine stop").empty());
  EXPECT_FALSE(host->workerControlServerListening());
}

TEST_F(Stack, NetworkRepairSequence) {
  struct Case {
    const char* name;
    const char* output;
    bool firewall;
  } cases[] = {
      {"netavark only", "Error: netavark: create bridge: Netlink error\n", false},
      {"old iptables backend",
       "Error: netavark: nftables: unable to find a valid firewall backend; iptables is deprecated\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    fakes.add("podman", kEngine);
    HostFixture fixture;
    fixture.options = this->fixture.options;
    fixture.options.clock = &fixture.clock;
    fixture.options.run = fixture.recorder.runner();
    testkit::write_file(fakes.state_dir() / "up-failures", "1");
    testkit::write_file(fakes.state_dir() / "up-output", c.output);
    auto host = fixture.make(tree.path());
    messages.clear();
    ASSERT_FALSE(host->StartContainers(progress));
    auto backend = host->GetBackendDir();

    std::vector<std::string> expected_messages;
    if (c.firewall) expected_messages.push_back("Eski Podman iptables ayarı tespit edildi; Netavark nftables olarak onarılıyor...");
    for (const char* m : {"Ağ hatası (netavark/nftables) tespit edildi. Podman makinesi yeniden başlatılıyor, lütfen bekleyin...",
                          "Podman makinesi durduruldu. Yeniden başlatılıyor (10 saniye bekleniyor)...",
                          "Podman makinesi hazır. Ağ kuralları uygulanıyor (5 saniye bekleniyor)...",
                          "Container'lar yeniden başlatılıyor..."})
      expected_messages.push_back(m);
    std::vector<std::string> tail(messages.end() - static_cast<long>(expected_messages.size()), messages.end());
    EXPECT_EQ(tail, expected_messages);
    EXPECT_EQ(fixture.clock.sleeps(), (std::vector<std::chrono::milliseconds>{10s, 5s}));

    std::vector<std::string> lines;
    bool after_first_up = false;
    for (auto& call : fakes.calls()) {
      if (call.line() == "podman compose -p backend up -d") after_first_up = true;
      if (after_first_up && call.args != "--version") lines.push_back(call.line());
    }
    std::vector<std::string> expected_lines{"podman compose -p backend up -d"};
    if (c.firewall) {
      expected_lines.push_back("podman machine ssh -- sudo mkdir -p /etc/containers/containers.conf.d");
      expected_lines.push_back("podman machine ssh -- sudo tee /etc/containers/containers.conf.d/99-bexlo-netavark.conf");
    }
    for (const char* line : {"podman machine stop", "podman machine start", "podman network rm -f backend_default",
                             "podman network create backend_default", "podman compose -p backend up -d",
                             "podman machine ssh -- ip route show default"})
      expected_lines.push_back(line);
    EXPECT_EQ(lines, expected_lines);
    EXPECT_EQ(fs::exists(fakes.state_dir() / "dropin"), c.firewall);
    EXPECT_EQ(testkit::read_file(backend / "compose-startup.log"), c.output);
    EXPECT_EQ(testkit::read_file(backend / "compose-startup-retry.log"), "Container backend-orchestrator-1 Started\n");
    EXPECT_FALSE(host->machine_started());
  }
}

TEST_F(Stack, RetryFailureAndRestartFailure) {
  fail_up(2, "netavark: failed\n");
  make();
  EXPECT_EQ(host->StartContainers(progress).message(),
            "Podman up işleminde hata oluştu: exit status 125\nDetay: netavark: failed\n");

  fakes.add("podman", R"([ "$*" = "machine start" ] && exit 3
[ "$*" = "compose -p backend up -d" ] && { echo nftables; exit 1; }
exit 0)");
  EXPECT_EQ(host->StartContainers(progress).message(), "Podman makinesi yeniden başlatılamadı: exit status 3");
}

TEST_F(Stack, ComposeProviderFailureIsWrapped) {
  fakes.add("podman", R"([ "$1" = compose ] && exit 1; exit 0)");
  fixture.options.compose_download_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/x";
  make();
  auto error = host->StartContainers(progress);
  EXPECT_THAT(error.message(), ::testing::StartsWith("compose sağlayıcısı hazırlanamadı: docker-compose indirilemedi: "));
  EXPECT_TRUE(error.cause());
}

TEST_F(Stack, WaitForBackendUntil200) {
  LocalServer server([](int n, const std::string&) -> std::pair<unsigned, std::string> {
    return {n <= 5 ? 503u : 200u, "{}"};
  });
  fixture.options.orchestrator_port = server.port();
  make();
  ASSERT_FALSE(host->WaitForBackend(progress));
  EXPECT_EQ(messages, (std::vector<std::string>{"Bağlantı kontrolü: Bexlo servisi bekleniyor (en fazla 3 dakika)...",
                                                "Sunucu bağlantısı başarılı! Arayüze geçiliyor..."}));
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(fixture.clock.sleeps(), std::vector<std::chrono::milliseconds>(5, 500ms));
}

TEST_F(Stack, WaitForBackendGivesUpAfterThreeMinutes) {
  LocalServer server([](int, const std::string&) -> std::pair<unsigned, std::string> { return {503, ""}; });
  fixture.options.orchestrator_port = server.port();
  make();
  EXPECT_EQ(host->WaitForBackend(progress).message(), "Sunucu belirlenen sürede (3m0s) yanıt vermedi");
  EXPECT_EQ(fixture.clock.sleeps().size(), 361u);  // polls at 0, 0.5 s, ... 180 s
}

TEST_F(Stack, ShutDownRulesForTheMachine) {
  struct Case {
    const char* name;
    bool host_started_machine;
    const char* running;
    bool machine_stopped;
  } cases[] = {
      {"host started it, nothing runs", true, "", true},
      {"host started it, another container runs", true, "abc123\n", false},
      {"found running", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePrograms fakes;
    fakes.add("podman", kEngine);
    testkit::write_file(fakes.state_dir() / "running-containers", c.running);
    HostFixture fixture;
    auto host = fixture.make();
    if (c.host_started_machine) {
      ASSERT_FALSE(host->startPodmanMachine());
    }
    host->StopContainers();
    auto stop = fakes.calls_starting("podman compose -p backend --profile ondemand stop");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].cwd, host->GetBackendDir().string());
    EXPECT_EQ(fixture.recorder.limit_of("podman compose -p backend --profile ondemand stop"), 120s);
    EXPECT_EQ(fakes.calls_starting("podman machine stop").size(), c.machine_stopped ? 1u : 0u);
    if (c.machine_stopped) {
      EXPECT_EQ(fixture.recorder.limit_of("podman machine stop"), 45s);
      EXPECT_EQ(fixture.recorder.limit_of("podman ps -q"), 10s);
    }
  }
}

TEST_F(Stack, DockerShutDownNeverTouchesTheMachine) {
  fs::remove(fakes.bin_dir() / "podman");
  fakes.add("docker", kEngine);
  auto host = fixture.make();
  host->StopContainers();
  EXPECT_EQ(fakes.calls_starting("docker compose -p backend --profile ondemand stop").size(), 1u);
  EXPECT_TRUE(fakes.calls_starting("podman").empty());
}

}  // namespace
}  // namespace bexlo::host
