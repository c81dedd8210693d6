// The bridge against a scripted runtime: which calls reach the runtime,
// which texts come back, what the start-up run shows on the page, and the
// helpers it builds scripts and addresses with.
#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "core/json.h"
#include "host/core/bridge.h"
#include "host/core/host_log.h"
#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using testing::LocalServer;

class FakeRuntime final : public Runtime {
 public:
  // What each operation answers.
  Error wsl, engine, repair, start_result;
  bool has_engine = true;
  bool needs_wsl = true;  // as on Windows, unless a case says otherwise
  CommandOutput start_answer, stop_answer;
  std::string live_answer = "OK";
  std::uint16_t orchestrator = 1, live = 1;  // port 1: nothing listens there
  bool hold_start = false;                    // start() waits for release()

  Error start(const Progress& progress) override {
    record("start");
    progress("first \"step\"");
    progress("second step");
    std::unique_lock lock(lock_);
    ++starts_running_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_start; });
    --starts_running_;
    return start_result;
  }
  void release() {
    std::lock_guard lock(lock_);
    hold_start = false;
    changed_.notify_all();
  }
  void wait_until_starting() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return starts_running_ > 0; });
  }
  void stop() override { record("stop"); }
  Error prepare_wsl() override { return record("prepare_wsl"), wsl; }
  bool wsl_needed() const override { return needs_wsl; }
  Error prepare_engine() override { return record("prepare_engine"), engine; }
  Error repair_engine() override { return record("repair_engine"), repair; }
  bool engine_available() override { return has_engine; }
  CommandOutput start_worker(const std::string& worker) override { return record("start " + worker), start_answer; }
  CommandOutput stop_worker(const std::string& worker) override { return record("stop " + worker), stop_answer; }
  bool worker_running(const std::string& worker) override { return record("running " + worker), false; }
  std::string wait_for_live_service() override { return record("wait live"), live_answer; }
  std::uint16_t orchestrator_port() const override { return orchestrator; }
  std::uint16_t live_port() const override { return live; }

  std::vector<std::string> calls() {
    std::lock_guard lock(lock_);
    return calls_;
  }

 private:
  void record(const std::string& call) {
    std::lock_guard lock(lock_);
    calls_.push_back(call);
  }
  std::mutex lock_;
  std::condition_variable changed_;
  int starts_running_ = 0;
  std::vector<std::string> calls_;
};

using FakePage = testing::QueuedPage;

struct BridgeFixture {
  FakeRuntime runtime;
  FakePage page;
  std::vector<std::string> opened;
  std::unique_ptr<Bridge> bridge;

  BridgeFixture() {
    BridgeOptions options;
    options.open_in_browser = [this](const std::string& url) { opened.push_back(url); };
    options.unix_seconds = [] { return std::int64_t{1700000000}; };
    bridge = std::make_unique<Bridge>(runtime, page, options);
  }
};

TEST(Bridge, WorkerNamesOutsideTheAllowedListNeverReachTheRuntime) {
  for (const std::string name : {"", "worker-unknown", "WORKER-MERGE", "worker-merge ", "../worker-merge",
                                 "worker-merge;rm -rf /", "merge"}) {
    BridgeFixture f;
    EXPECT_EQ(f.bridge->HostStartTool(name), "Geçersiz worker adı: " + name);
    EXPECT_EQ(f.bridge->HostStopTool(name), "Geçersiz worker adı: " + name);
    EXPECT_TRUE(f.runtime.calls().empty()) << name;
  }
}

TEST(Bridge, ResultTexts) {
  struct Case {
    const char* what;
    std::function<void(FakeRuntime&)> script;
    std::function<std::string(Bridge&)> call;
    std::string expected;
    std::vector<std::string> calls;
  };
  const auto start_ocr = [](Bridge& b) { return b.HostStartTool("worker-ocr"); };
  const auto stop_ocr = [](Bridge& b) { return b.HostStopTool("worker-ocr"); };
  const auto start_live = [](Bridge& b) { return b.HostStartLiveTranscribe("https://example.test/stream"); };
  const auto stop_live = [](Bridge& b) { return b.HostStopLiveTranscribe(); };
  const std::vector<Case> cases = {
      {"start ok", [](FakeRuntime&) {}, start_ocr, "OK", {"start worker-ocr"}},
      {"start fails",
       [](FakeRuntime& r) { r.start_answer = {"\n  image missing \n", Error("exit status 1")}; },
       start_ocr, "worker-ocr container başlatılamadı: exit status 1: image missing", {"start worker-ocr"}},
      {"start without engine still tries", [](FakeRuntime& r) { r.has_engine = false; }, start_ocr, "OK",
       {"start worker-ocr"}},
      {"stop ok", [](FakeRuntime&) {}, stop_ocr, "OK", {"stop worker-ocr"}},
      {"stop without engine", [](FakeRuntime& r) { r.has_engine = false; }, stop_ocr,
       "Container motoru bulunamadı", {}},
      {"stop fails", [](FakeRuntime& r) { r.stop_answer = {"busy\n", Error("exit status 2")}; }, stop_ocr,
       "worker-ocr container durdurulamadı: exit status 2: busy", {"stop worker-ocr"}},
      {"live starts and is waited for", [](FakeRuntime& r) { r.live_answer = "OK"; }, start_live, "OK",
       {"start worker-live-transcription", "wait live"}},
      {"live wait reports its failure", [](FakeRuntime& r) { r.live_answer = "Live Transcription başlatılamadı."; },
       start_live, "Live Transcription başlatılamadı.", {"start worker-live-transcription", "wait live"}},
      {"live start fails", [](FakeRuntime& r) { r.start_answer = {" no image ", Error("exit status 125")}; },
       start_live, "Live Transcription container başlatılamadı: exit status 125: no image",
       {"start worker-live-transcription"}},
      {"live stop ok", [](FakeRuntime&) {}, stop_live, "OK", {"stop worker-live-transcription"}},
      {"live stop without engine", [](FakeRuntime& r) { r.has_engine = false; }, stop_live,
       "Container motoru bulunamadı", {}},
      {"live stop fails", [](FakeRuntime& r) { r.stop_answer = {"x\n", Error("exit status 3")}; }, stop_live,
       "Live Transcription durdurulamadı: exit status 3: x", {"stop worker-live-transcription"}},
      {"wsl ok", [](FakeRuntime&) {}, [](Bridge& b) { return b.HostCheckWSL(); }, "OK", {"prepare_wsl"}},
      {"wsl needs a restart", [](FakeRuntime& r) { r.wsl = Error("REBOOT_REQUIRED"); },
       [](Bridge& b) { return b.HostCheckWSL(); }, "Kurulum tamamlandı, lütfen bilgisayarınızı yeniden başlatın.",
       {"prepare_wsl"}},
      {"wsl wrapped restart is an error text",
       [](FakeRuntime& r) { r.wsl = Error::wrap("kurulum: REBOOT_REQUIRED", Error("REBOOT_REQUIRED")); },
       [](Bridge& b) { return b.HostCheckWSL(); }, "kurulum: REBOOT_REQUIRED", {"prepare_wsl"}},
      {"wsl fails", [](FakeRuntime& r) { r.wsl = Error("WSL kurulamadı: exit status 1"); },
       [](Bridge& b) { return b.HostCheckWSL(); }, "WSL kurulamadı: exit status 1", {"prepare_wsl"}},
      {"no wsl where the platform has none", [](FakeRuntime& r) { r.needs_wsl = false; },
       [](Bridge& b) { return b.HostCheckWSL(); }, "NOT_NEEDED", {}},
      {"podman ok", [](FakeRuntime&) {}, [](Bridge& b) { return b.HostCheckPodman(); }, "OK", {"prepare_engine"}},
      {"podman fails", [](FakeRuntime& r) { r.engine = Error("makine yok"); },
       [](Bridge& b) { return b.HostCheckPodman(); }, "makine yok", {"prepare_engine"}},
      {"repair ok", [](FakeRuntime&) {}, [](Bridge& b) { return b.HostFixPodman(); }, "OK", {"repair_engine"}},
      {"repair fails", [](FakeRuntime& r) { r.repair = Error("onarılamadı"); },
       [](Bridge& b) { return b.HostFixPodman(); }, "onarılamadı", {"repair_engine"}},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    c.script(f.runtime);
    EXPECT_EQ(c.call(*f.bridge), c.expected) << c.what;
    EXPECT_EQ(f.runtime.calls(), c.calls) << c.what;
  }
}

TEST(Bridge, LiveServiceAlreadyAnsweringStartsNothing) {
  LocalServer live([](int, const std::string&) { return std::pair<unsigned, std::string>{200, "ok"}; });
  BridgeFixture f;
  f.runtime.live = live.port();
  EXPECT_EQ(f.bridge->HostStartLiveTranscribe(""), "OK");
  EXPECT_TRUE(f.runtime.calls().empty());
  EXPECT_EQ(live.requests(), 1);
}

TEST(Bridge, BackendReadyOnlyForStatus200) {
  for (unsigned status : {200u, 500u, 503u, 404u}) {
    LocalServer orchestrator([status](int, const std::string& target) {
      return std::pair<unsigned, std::string>{target == "/health" ? status : 404u, ""};
    });
    BridgeFixture f;
    f.runtime.orchestrator = orchestrator.port();
    EXPECT_EQ(f.bridge->HostBackendReady(), status == 200u) << status;
    EXPECT_EQ(orchestrator.requests(), 1);
  }
  BridgeFixture nothing_listens;
  nothing_listens.runtime.orchestrator = static_cast<std::uint16_t>(testkit::free_port());
  EXPECT_FALSE(nothing_listens.bridge->HostBackendReady());
}

TEST(Bridge, StartupRunShowsProgressThenOutcomeAndNavigatesOnSuccess) {
  BridgeFixture f;
  f.runtime.orchestrator = 8188;
  f.bridge->HostStartAI();
  f.bridge->wait_for_startup();
  EXPECT_FALSE(f.bridge->startup_running());
  f.page.run_queued();
  EXPECT_EQ(f.page.shown, (std::vector<std::string>{"eval window.AppendLog(\"first \\\"step\\\"\");",
                                                    "eval window.AppendLog(\"second step\");",
                                                    "eval window.OnAIComplete(\"OK\");",
                                                    "navigate http://127.0.0.1:8188?t=1700000000"}));
}

TEST(Bridge, StartupFlagAllowsOneRunAtATimeAndAnotherAfterAFailure) {
  BridgeFixture f;
  f.runtime.hold_start = true;
  f.runtime.start_result = Error("Backend başlatılamadı:\n\"x\"");
  f.bridge->HostStartAI();
  f.runtime.wait_until_starting();
  EXPECT_TRUE(f.bridge->startup_running());
  f.bridge->HostStartAI();
  f.bridge->HostStartAI();
  f.runtime.release();
  f.bridge->wait_for_startup();
  EXPECT_EQ(f.runtime.calls(), std::vector<std::string>{"start"});
  f.page.run_queued();
  ASSERT_EQ(f.page.shown.size(), 3u);
  EXPECT_EQ(f.page.shown[2], "eval window.OnAIComplete(\"Backend başlatılamadı:\\n\\\"x\\\"\");");

  // The failed run has ended, so the page may try again.
  f.bridge->HostStartAI();
  f.bridge->wait_for_startup();
  EXPECT_EQ(f.runtime.calls(), (std::vector<std::string>{"start", "start"}));
}

TEST(Bridge, OpensOnlyHttpAndHttpsAddresses) {
  struct Case {
    std::string address;
    std::optional<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8188/", "http://127.0.0.1:8188/"},
      {"https://example.test/a?b=c#d", "https://example.test/a?b=c#d"},
      {"HTTPS://example.test/", "https://example.test/"},
      {"Http://example.test/a b", "http://example.test/a%20b"},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"ftp://example.test/", std::nullopt},
      {"mailto:someone@example.test", std::nullopt},
      {"example.test", std::nullopt},
      {"://example.test", std::nullopt},
      {"http://example.test/\nsecond", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    BridgeFixture f;
    f.bridge->HostOpenURL(c.address);
    if (c.opened) {
      EXPECT_EQ(f.opened, std::vector<std::string>{*c.opened}) << c.address;
    } else {
      EXPECT_TRUE(f.opened.empty()) << c.address;
    }
  }
}

TEST(ScriptStringLiteral, RoundTripsAndCannotEndAScript) {
  const std::vector<std::string> messages = {
      "plain",
      "quote \" and backslash \\ and a path C:\\Users\\x",
      "line one\nline two\r\n\ttabbed",
      "</script><script>alert(1)</script>",
      "control \x01\x1f and delete \x7f",
      "Türkçe: çğıöşü İ",
      "separators \xe2\x80\xa8 and \xe2\x80\xa9",
      "",
  };
  for (const auto& message : messages) {
    const std::string literal = script_string_literal(message);
    EXPECT_EQ(Json::parse(literal).get<std::string>(), message) << literal;
    EXPECT_EQ(literal.find("</"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\xe2\x80\xa8"), std::string::npos) << literal;
    EXPECT_EQ(literal.find("\xe2\x80\xa9"), std::string::npos) << literal;
    EXPECT_EQ(literal.find('\n'), std::string::npos) << literal;
    EXPECT_EQ(append_log_script(message), "window.AppendLog(" + literal + ");");
    EXPECT_EQ(on_ai_complete_script(message), "window.OnAIComplete(" + literal + ");");
  }
}

TEST(HostLog, OneStartLinePerRunWithDateTimeAndSource) {
  auto previous = spdlog::default_logger();
  testkit::TempDir data;
  for (int run = 0; run < 2; ++run) {
    auto [logger, error] = SetupLogger(data.path());
    ASSERT_FALSE(error) << error.message();
    ASSERT_NE(logger, nullptr);
  }
  BEXLO_HOST_LOG_WARN("bir uyarı {}", 7);
  spdlog::info("no source {}", 8);  // as the shared libraries log
  spdlog::set_default_logger(previous);

  const std::string text = testkit::read_file(data.path() / kLogFolder / "bexlo.log");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:([a-z_]+\.cpp):\d+: )?([^:].*))");
  std::vector<std::string> sources, messages;
  std::istringstream lines(text);
  for (std::string one; std::getline(lines, one);) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(one, match, line)) << one;
    sources.push_back(match[1]);
    messages.push_back(match[2]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{kHostLogStartLine, kHostLogStartLine, "bir uyarı 7", "no source 8"}));
  EXPECT_EQ(sources, (std::vector<std::string>{"host_log.cpp", "host_log.cpp", "bridge_test.cpp", ""}));
}

// A full log is moved aside (one older copy kept) instead of growing for ever.
TEST(HostLog, AFullLogIsMovedAsideAtTheStart) {
  auto previous = spdlog::default_logger();
  testkit::TempDir data;
  const auto folder = data.path() / kLogFolder;
  std::filesystem::create_directories(folder);
  const std::string old_lines(kHostLogMaxBytes - 10, 'x');
  testkit::write_file(folder / "bexlo.log", old_lines);
  auto [logger, error] = SetupLogger(data.path());
  ASSERT_FALSE(error) << error.message();
  spdlog::set_default_logger(previous);
  logger.reset();
  EXPECT_EQ(testkit::read_file(folder / "bexlo.1.log"), old_lines);
  const std::string fresh = testkit::read_file(folder / "bexlo.log");
  EXPECT_NE(fresh.find(kHostLogStartLine), std::string::npos) << fresh;
  EXPECT_LT(fresh.size(), 1000u);
}

TEST(HostLog, UnopenableFileIsAnErrorAndLeavesTheLoggerAlone) {
  auto previous = spdlog::default_logger();
  testkit::TempDir data;
  testkit::write_file(data.path() / kLogFolder, "a file where the folder should be");
  auto [logger, error] = SetupLogger(data.path());
  EXPECT_EQ(logger, nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message().rfind("Log dosyası açılamadı: ", 0), 0u) << error.message();
  EXPECT_EQ(spdlog::default_logger(), previous);
}

TEST(ChooseRuntime, ContainersOnlyWhenAskedForAndAnEngineExists) {
  struct Case {
    std::optional<std::string> setting;
    bool engine;
    RuntimeKind expected;
  };
  const std::vector<Case> cases = {
      {"container", true, RuntimeKind::container}, {"container", false, RuntimeKind::native},
      {std::nullopt, true, RuntimeKind::native},   {"native", true, RuntimeKind::native},
      {"", true, RuntimeKind::native},             {"Container", true, RuntimeKind::native},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChooseRuntime(c.setting, c.engine), c.expected) << c.setting.value_or("(unset)") << " " << c.engine;
  }
}

// The container runtime under the bridge, with fake engines on PATH.
TEST(ContainerRuntime, BridgeDrivesComposeThroughTheFoundEngine) {
  testing::FakePrograms fakes;
  testing::HostFixture fixture;
  auto host = fixture.make();
  ContainerRuntime runtime(*host);
  FakePage page;
  Bridge bridge(runtime, page);

  EXPECT_FALSE(runtime.engine_available());
  EXPECT_EQ(bridge.HostStopTool("worker-ocr"), "Container motoru bulunamadı");
  EXPECT_TRUE(fakes.calls().empty());

  fakes.add("podman", R"(case "$1" in ps) exit 0;; esac; exit 0)");
  EXPECT_TRUE(runtime.engine_available());
  EXPECT_EQ(bridge.HostStartTool("worker-ocr"), "OK");
  const auto ups = fakes.calls_starting("podman compose -p backend --profile ondemand up -d");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].args, "compose -p backend --profile ondemand up -d worker-ocr");
  EXPECT_EQ(ups[0].cwd, host->GetBackendDir().string());
}

}  // namespace
}  // namespace bexlo::host
