// `cmake --install` into a fresh prefix: the command, what it needs to run
// from there, the menu entry and its icons.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/process.h"
#include "net/client.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bexlo::process::Command;
using bexlo::process::Result;

Result run(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {}) {
  Command command;
  command.argv = std::move(argv);
  command.env = std::move(env);
  command.output = bexlo::process::Output::Combined;
  command.time_limit = 120s;
  return bexlo::process::run(command);
}

// Width and height from a PNG file's header.
std::pair<unsigned, unsigned> png_size(const fs::path& file) {
  const std::string bytes = bexlo::testkit::read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto number = [&](std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
  };
  return {number(16), number(20)};
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new bexlo::testkit::TempDir("bexlo-prefix");
    installed_ = new Result(run({BEXLO_CMAKE, "--install", BEXLO_BUILD_DIR, "--prefix",
                                 (prefix_->path() / "usr").string(), "--component", "bexlo"}));
  }
  static void TearDownTestSuite() {
    delete installed_;
    delete prefix_;
  }
  void SetUp() override { ASSERT_TRUE(installed_->ok()) << installed_->output; }
  static fs::path prefix() { return prefix_->path() / "usr"; }

  static bexlo::testkit::TempDir* prefix_;
  static Result* installed_;
};

bexlo::testkit::TempDir* InstallTest::prefix_ = nullptr;
Result* InstallTest::installed_ = nullptr;

TEST_F(InstallTest, MenuEntryIsValidAndNamesTheInstalledCommand) {
  const fs::path entry = prefix() / "share" / "applications" / "bexlo.desktop";
  ASSERT_TRUE(fs::exists(entry));
  Result validated = run({"desktop-file-validate", entry.string()});
  EXPECT_TRUE(validated.ok()) << validated.output;
  EXPECT_EQ(validated.output, "");
  const std::string text = bexlo::testkit::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + (prefix() / "bin" / "bexlo").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=bexlo\n"), std::string::npos);
  EXPECT_NE(text.find("\nTerminal=false\n"), std::string::npos);

  const fs::path icons = prefix() / "share" / "icons" / "hicolor";
  EXPECT_TRUE(fs::exists(icons / "scalable" / "apps" / "bexlo.svg"));
  for (unsigned size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(icons / folder / "apps" / "bexlo.png"), std::make_pair(size, size)) << folder;
  }
}

TEST_F(InstallTest, InstalledCommandRunsTheStackFromItsPrefix) {
  const fs::path command = prefix() / "bin" / "bexlo";
  Result help = run({command.string(), "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  EXPECT_NE(help.output.find("--headless"), std::string::npos) << help.output;

  // Nothing points it at the build tree: it finds the orchestrator and the
  // web interface under its prefix.
  bexlo::testkit::TempDir data("bexlo-installed");
  const auto port = static_cast<std::uint16_t>(bexlo::testkit::free_port());
  Command start;
  start.argv = {command.string(), "--headless",         "--data-dir",     (data.path() / "data").string(),
                "--port",         std::to_string(port), "--control-port", std::to_string(bexlo::testkit::free_port())};
  start.env = {{"BEXLO_FRONTEND_DIR", std::nullopt},
               {"BEXLO_ORCHESTRATOR_BIN", std::nullopt},
               {"BEXLO_WORKER_BIN_DIR", std::nullopt},
               {"BEXLO_RUNTIME", std::nullopt},
               {"DISPLAY", std::nullopt},
               {"WAYLAND_DISPLAY", std::nullopt}};
  start.output = bexlo::process::Output::LogFile;
  start.log_file = data.path() / "out.log";
  auto child = bexlo::process::Child::spawn(start);
  auto output = [&] {
    std::error_code error;
    return fs::exists(start.log_file, error) ? bexlo::testkit::read_file(start.log_file) : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (output().find("Bexlo is running at") == std::string::npos && child.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(output().find("Bexlo is running at"), std::string::npos) << output();
  // The orchestrator it started is the installed one, serving the
  // installed web folder.
  const std::string log = output();
  const auto at = log.find("orchestrator (pid ");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string pid = std::to_string(std::atoi(log.c_str() + at + 18));
  std::error_code error;
  EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe", error), prefix() / "lib" / "bexlo" / "bexlo-orchestrator");
  const std::string environment = bexlo::testkit::read_file("/proc/" + pid + "/environ");
  EXPECT_NE(environment.find(std::string("BEXLO_FRONTEND_DIR=") + (prefix() / "share" / "bexlo" / "frontend").string() +
                             '\0'),
            std::string::npos);

  bexlo::net::ClientRequest page;
  page.host = "127.0.0.1";
  page.port = port;
  page.target = "/";
  page.timeout = 10s;
  auto answer = bexlo::net::http_request(page);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, bexlo::testkit::read_file(prefix() / "share" / "bexlo" / "frontend" / "index.html"));

  ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
  auto ended = child.wait_for(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << output();
}

}  // namespace
