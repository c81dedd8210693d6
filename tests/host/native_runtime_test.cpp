// The bridge over the real native runtime: a private Redis, the real
// orchestrator and the real merge worker, in a private data folder.
#include <gtest/gtest.h>

#include "host/core/bridge.h"
#include "host/native/runtime_adapter.h"
#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

using host::testing::QueuedPage;

NativeSettings private_settings(const testkit::TempDir& dir) {
  NativeSettings settings = NativeSettings::from_environment();
  settings.data_dir = dir.path() / "data";
  settings.frontend_dir = dir.path() / "web";
  settings.orchestrator_port = static_cast<std::uint16_t>(testkit::free_port());
  settings.control_port = static_cast<std::uint16_t>(testkit::free_port());
  return settings;
}

TEST(NativeRuntimeBridge, StartsTheStackAndTheMergeWorkerThroughTheBridge) {
  testkit::TempDir dir;
  const NativeSettings settings = private_settings(dir);
  NativeRuntimeAdapter runtime(settings);
  QueuedPage page;
  host::BridgeOptions options;
  options.unix_seconds = [] { return std::int64_t{42}; };
  host::Bridge bridge(runtime, page, options);

  EXPECT_FALSE(bridge.HostBackendReady());
  bridge.HostStartAI();
  bridge.wait_for_startup();
  page.run_queued();
  ASSERT_GE(page.shown.size(), 2u);
  EXPECT_EQ(page.shown[page.shown.size() - 2], "eval window.OnAIComplete(\"OK\");");
  EXPECT_EQ(page.shown.back(), "navigate http://127.0.0.1:" + std::to_string(settings.orchestrator_port) + "?t=42");
  EXPECT_EQ(page.shown.front().rfind("eval window.AppendLog(", 0), 0u) << page.shown.front();
  EXPECT_TRUE(bridge.HostBackendReady());
  EXPECT_EQ(bridge.HostCheckWSL(), "NOT_NEEDED");  // Linux has no WSL
  EXPECT_EQ(bridge.HostCheckPodman(), "OK");

  EXPECT_FALSE(runtime.worker_running("worker-merge"));
  EXPECT_EQ(bridge.HostStartTool("worker-merge"), "OK");
  EXPECT_TRUE(runtime.worker_running("worker-merge"));
  // A second start finds it running.
  EXPECT_EQ(bridge.HostStartTool("worker-merge"), "OK");
  const auto compose_log = settings.data_dir / "worker-worker-merge-compose.log";
  EXPECT_NE(testkit::read_file(compose_log).find("already running"), std::string::npos);

  EXPECT_EQ(bridge.HostStopTool("worker-merge"), "OK");
  EXPECT_FALSE(runtime.worker_running("worker-merge"));
  EXPECT_NE(testkit::read_file(compose_log).find("worker-merge ended"), std::string::npos);
  EXPECT_EQ(bridge.HostStopTool("worker-merge"), "OK");  // not running counts as stopped
  EXPECT_EQ(bridge.HostStartTool("worker-nope"), "Geçersiz worker adı: worker-nope");

  runtime.stop();
  EXPECT_FALSE(bridge.HostBackendReady());
  EXPECT_FALSE(runtime.worker_running("worker-merge"));
}

TEST(NativeRuntimeBridge, FailuresComeBackAsTexts) {
  testkit::TempDir dir;
  NativeSettings settings = private_settings(dir);
  settings.orchestrator_bin = dir.path() / "no-orchestrator";
  settings.worker_bin_dir = dir.path() / "no-workers";
  NativeRuntimeAdapter runtime(settings);
  runtime.language = Language::turkish;  // as under the window's setup page
  QueuedPage page;
  host::Bridge bridge(runtime, page);

  // Nothing runs yet: the control server does not answer.
  const std::string not_started = bridge.HostStartTool("worker-merge");
  EXPECT_EQ(not_started.rfind("worker-merge container başlatılamadı: the worker control server did not answer", 0),
            0u)
      << not_started;

  bridge.HostStartAI();
  bridge.wait_for_startup();
  page.run_queued();
  ASSERT_FALSE(page.shown.empty());
  const std::string outcome = page.shown.back();
  EXPECT_EQ(outcome.rfind("eval window.OnAIComplete(\"Yerel servisler başlatılamadı: the orchestrator executable is "
                          "missing: ",
                          0),
            0u)
      << outcome;
  EXPECT_FALSE(bridge.startup_running());
}

TEST(NativeRuntimeBridge, LiveServiceThatNeverAnswersShowsTheEndOfItsLog) {
  testkit::TempDir dir;
  const NativeSettings settings = private_settings(dir);
  std::string log;
  for (int line = 1; line <= 35; ++line) log += "line " + std::to_string(line) + "\n";
  testkit::write_file(settings.logs_dir() / "worker-live-transcription.log", log);
  NativeRuntimeAdapter runtime(settings, static_cast<std::uint16_t>(testkit::free_port()));
  std::string expected = "Live Transcription başlatılamadı. Çalışma ortamı/CPU/model hatası:\n";
  for (int line = 6; line <= 35; ++line) expected += "line " + std::to_string(line) + (line < 35 ? "\n" : "");
  EXPECT_EQ(runtime.wait_for_live_service(), expected);
}

// Restores BEXLO_RUNTIME when it goes.
class RuntimeSetting {
 public:
  explicit RuntimeSetting(const char* value) {
    if (const char* old = std::getenv("BEXLO_RUNTIME")) saved_ = old;
    ::setenv("BEXLO_RUNTIME", value, 1);
  }
  ~RuntimeSetting() {
    if (saved_) {
      ::setenv("BEXLO_RUNTIME", saved_->c_str(), 1);
    } else {
      ::unsetenv("BEXLO_RUNTIME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(MakeRuntime, ContainersWhenAskedForAndAnEngineIsOnPath) {
  host::testing::FakePrograms fakes;  // PATH without any installed engine
  testkit::TempDir dir;
  host::HostOptions options;
  options.local_app_data = dir.path();
  {
    RuntimeSetting setting("container");
    EXPECT_EQ(make_runtime(options, private_settings(dir)).kind, host::RuntimeKind::native);
  }
  fakes.add("podman", "exit 0");
  {
    RuntimeSetting setting("container");
    ChosenRuntime chosen = make_runtime(options, private_settings(dir));
    EXPECT_EQ(chosen.kind, host::RuntimeKind::container);
    ASSERT_NE(chosen.host, nullptr);
    EXPECT_NE(dynamic_cast<host::ContainerRuntime*>(chosen.runtime.get()), nullptr);
  }
  {
    RuntimeSetting setting("native");
    ChosenRuntime chosen = make_runtime(options, private_settings(dir));
    EXPECT_EQ(chosen.kind, host::RuntimeKind::native);
    EXPECT_NE(dynamic_cast<NativeRuntimeAdapter*>(chosen.runtime.get()), nullptr);
  }
}

}  // namespace
}  // namespace bexlo::native
