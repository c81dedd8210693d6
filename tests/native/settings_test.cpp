#include "host/native/settings.h"

#include <gtest/gtest.h>

#include "host/native/process_report.h"
#include "native_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using testing::ScopedEnv;

struct DataDirCase {
  std::optional<std::string> data_dir;
  std::optional<std::string> xdg;
  std::string expected;
};

TEST(NativeSettings, DataFolderComesFromTheSettingThenXdgThenHome) {
  ScopedEnv home("HOME", "/home/ayse");
  const std::vector<DataDirCase> cases = {
      {"/srv/bexlo-data", "/xdg", "/srv/bexlo-data"},
      {std::nullopt, "/xdg", "/xdg/bexlo"},
      {"", "/xdg", "/xdg/bexlo"},
      {std::nullopt, std::nullopt, "/home/ayse/.local/share/bexlo"},
      {std::nullopt, "", "/home/ayse/.local/share/bexlo"},
      {std::nullopt, "relative/xdg", "/home/ayse/.local/share/bexlo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv data("BEXLO_DATA_DIR", c.data_dir);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    NativeSettings settings = NativeSettings::from_environment();
    EXPECT_EQ(settings.data_dir, c.expected);
    EXPECT_EQ(settings.shared_data_dir(), std::filesystem::path(c.expected) / "shared-data");
    EXPECT_EQ(settings.logs_dir(), std::filesystem::path(c.expected) / "logs");
    EXPECT_EQ(settings.run_dir(), std::filesystem::path(c.expected) / "run");
  }
}

TEST(NativeSettings, DefaultsAndOverrides) {
  {
    ScopedEnv port("BEXLO_ORCHESTRATOR_PORT", std::nullopt);
    ScopedEnv control("BEXLO_CONTROL_PORT", std::nullopt);
    ScopedEnv bin("BEXLO_WORKER_BIN_DIR", std::nullopt);
    ScopedEnv web("BEXLO_FRONTEND_DIR", std::nullopt);
    ScopedEnv orchestrator("BEXLO_ORCHESTRATOR_BIN", std::nullopt);
    NativeSettings settings = NativeSettings::from_environment();
    EXPECT_EQ(settings.orchestrator_port, 8188);
    EXPECT_EQ(settings.control_port, 8001);
    EXPECT_EQ(settings.worker_bin_dir, std::filesystem::path(BEXLO_WORKER_BIN_DIR));
    EXPECT_EQ(settings.frontend_dir, std::filesystem::path(BEXLO_BINARY_DIR) / "frontend");
    EXPECT_EQ(settings.orchestrator_bin.filename(), "bexlo-orchestrator");
  }
  ScopedEnv port("BEXLO_ORCHESTRATOR_PORT", "9100");
  ScopedEnv control("BEXLO_CONTROL_PORT", "9101");
  ScopedEnv bin("BEXLO_WORKER_BIN_DIR", "/opt/bexlo/workers");
  ScopedEnv web("BEXLO_FRONTEND_DIR", "/opt/bexlo/web");
  ScopedEnv orchestrator("BEXLO_ORCHESTRATOR_BIN", "/opt/bexlo/bin/orchestrator");
  NativeSettings settings = NativeSettings::from_environment();
  EXPECT_EQ(settings.orchestrator_port, 9100);
  EXPECT_EQ(settings.control_port, 9101);
  EXPECT_EQ(settings.worker_bin_dir, "/opt/bexlo/workers");
  EXPECT_EQ(settings.frontend_dir, "/opt/bexlo/web");
  EXPECT_EQ(settings.orchestrator_bin, "/opt/bexlo/bin/orchestrator");
}

TEST(NativeSettings, BadPortsAreRefused) {
  for (const char* text : {"0", "65536", "-1", "80x", "x", " 80", "8188.0"}) {
    SCOPED_TRACE(text);
    ScopedEnv port("BEXLO_ORCHESTRATOR_PORT", text);
    EXPECT_THROW(NativeSettings::from_environment(), std::invalid_argument);
  }
  EXPECT_EQ(parse_port("1", "p"), 1);
  EXPECT_EQ(parse_port("65535", "p"), 65535);
}

TEST(NativeSettings, CreatesTheFolderLayout) {
  testkit::TempDir dir;
  NativeSettings settings;
  settings.data_dir = dir / "data";
  settings.frontend_dir = dir / "web";
  settings.create_folders();
  for (const auto& folder : {settings.shared_data_dir() / "inputs", settings.shared_data_dir() / "outputs",
                             settings.logs_dir(), settings.run_dir(), settings.frontend_dir}) {
    EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  }
}

TEST(LogTail, KeepsTheLastLines) {
  testkit::TempDir dir;
  struct Case {
    std::string content;
    std::size_t lines;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\nc\n", 5, "a\nb\nc"}, {"only", 3, "only"}, {"", 3, ""},
      {"a\nb\n", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testkit::write_file(dir / "x.log", c.content);
    EXPECT_EQ(log_tail(dir / "x.log", c.lines), c.expected);
  }
  EXPECT_EQ(log_tail(dir / "missing.log"), "");
}

}  // namespace
}  // namespace bexlo::native
