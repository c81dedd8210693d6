// The real `bexlo` in window mode under Xvfb with the native stack: it walks
// the setup page to the web interface, keeps to one instance, and a stop
// signal takes everything down with it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "core/process.h"
#include "net/client.h"
#include "testkit/temp_dir.h"
#include "window_testing.h"
#include "x11_close.h"

namespace bexlo::host::window::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename Check>
bool eventually(Check check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string read_or_empty(const fs::path& file) {
  std::error_code error;
  return fs::exists(file, error) ? testkit::read_file(file) : "";
}

// Parent pid and state of a process; nullopt once it is gone.
std::optional<std::pair<int, char>> process_status(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 > line.size()) return std::nullopt;
  char state = line[close + 2];
  int parent = std::atoi(line.c_str() + close + 4);
  return std::make_pair(parent, state);
}

bool gone(int pid) {
  auto status = process_status(pid);
  return !status || status->second == 'Z';
}

// Every process below `root`.
std::set<int> descendants(int root) {
  std::set<int> found{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int pid = std::stoi(name);
      auto status = process_status(pid);
      if (status && found.count(status->first) && found.insert(pid).second) grew = true;
    }
  }
  found.erase(root);
  return found;
}

bool healthy(std::uint16_t port) {
  net::ClientRequest request;
  request.host = "127.0.0.1";
  request.port = port;
  request.target = "/health";
  request.timeout = 2s;
  try {
    return net::http_request(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

class DesktopTest : public ::testing::Test {
 protected:
  DesktopTest() {
    fs::create_directories(dir_ / "runtime");
    ::chmod((dir_ / "runtime").c_str(), 0700);
  }

  process::Command command(const std::string& display, std::vector<std::string> extra = {}) const {
    process::Command c;
    c.argv = {BEXLO_COMMAND,         "--data-dir",     data_dir().string(),          "--port",
              std::to_string(port_), "--control-port", std::to_string(control_port_)};
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    c.env = {{"DISPLAY", display},
             {"WAYLAND_DISPLAY", std::nullopt},
             {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
             {"XDG_CACHE_HOME", (dir_ / "cache").string()},
             {"XDG_DATA_HOME", (dir_ / "xdg-data").string()},
             {"BEXLO_FRONTEND_DIR", BEXLO_TEST_FRONTEND_DIR},
             {"BEXLO_RUNTIME", std::nullopt}};
    return c;
  }

  process::Child spawn(const std::string& display, std::vector<std::string> extra = {}) const {
    process::Command c = command(display, std::move(extra));
    c.output = process::Output::LogFile;
    c.log_file = dir_ / "bexlo.out";
    return process::Child::spawn(c);
  }

  fs::path data_dir() const { return dir_ / "data"; }
  std::string host_log() const { return read_or_empty(data_dir() / "logs" / "bexlo.log"); }
  std::string output() const { return read_or_empty(dir_ / "bexlo.out"); }
  std::string web_interface_shown() const { return "window shows http://127.0.0.1:" + std::to_string(port_) + "/?t="; }

  testkit::TempDir dir_{"bexlo-desktop"};
  std::uint16_t port_ = static_cast<std::uint16_t>(testkit::free_port());
  std::uint16_t control_port_ = static_cast<std::uint16_t>(testkit::free_port());
};

TEST_F(DesktopTest, WindowReachesTheWebInterfaceAndAStopSignalLeavesNothingRunning) {
  VirtualDisplay display;
  process::Child bexlo = spawn(display.name());
  ASSERT_TRUE(eventually([&] { return host_log().find(web_interface_shown()) != std::string::npos; }, 120s))
      << host_log() << output();
  EXPECT_NE(host_log().find("=== Bexlo Başlatıldı ==="), std::string::npos);
  EXPECT_TRUE(healthy(port_));

  // A second start while the window is open: no window, no message, 0.
  process::Command second = command(display.name());
  second.time_limit = 30s;
  process::Result again = process::run(second);
  EXPECT_EQ(again.exit_code, 0) << again.error;
  EXPECT_EQ(again.output, "");

  // What the user sees, for a person to look at (kept in the build tree):
  // shots a moment apart until the picture has settled (the interface
  // paints after its load is reported).
  fs::create_directories(screenshot_dir());
  const fs::path picture = screenshot_dir() / "bexlo-window.png";
  std::string previous;
  bool settled = false;
  for (int shots = 1; shots <= 10 && !settled; ++shots) {
    process::Command shot;
    shot.argv = {"ffmpeg",
                 "-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-f",
                 "x11grab",
                 "-video_size",
                 std::to_string(display.width()) + "x" + std::to_string(display.height()),
                 "-i",
                 display.name(),
                 "-frames:v",
                 "1",
                 picture.string()};
    shot.time_limit = 30s;
    process::Result taken = process::run(shot);
    ASSERT_TRUE(taken.ok()) << taken.output;
    std::string now = testkit::read_file(picture);
    settled = shots >= 3 && now == previous;
    previous = std::move(now);
    if (!settled) std::this_thread::sleep_for(700ms);
  }
  EXPECT_TRUE(settled);

  const std::set<int> children = descendants(bexlo.pid());
  EXPECT_GE(children.size(), 3u);  // at least Redis, the orchestrator and the web view's own process
  ASSERT_EQ(::kill(bexlo.pid(), SIGTERM), 0);
  auto ended = bexlo.wait_for(60s);
  ASSERT_TRUE(ended) << output();
  EXPECT_EQ(ended->exit_code, 0) << ended->error << output();
  for (int pid : children) EXPECT_TRUE(eventually([&] { return gone(pid); }, 15s)) << "pid " << pid << " left";
  EXPECT_FALSE(healthy(port_));
  EXPECT_NE(host_log().find("window closed: stopping the services"), std::string::npos) << host_log();
  // The web view's storage is in the data folder, nowhere else of the user's.
  EXPECT_TRUE(fs::is_directory(data_dir() / "webview"));
  EXPECT_FALSE(fs::exists(dir_ / "xdg-data" / "bexlo"));
}

TEST_F(DesktopTest, ClosingTheWindowStopsTheStack) {
  VirtualDisplay display;
  process::Child bexlo = spawn(display.name());
  ASSERT_TRUE(eventually([&] { return host_log().find(web_interface_shown()) != std::string::npos; }, 120s))
      << host_log() << output();
  const std::set<int> children = descendants(bexlo.pid());
  ASSERT_TRUE(close_window(display.name(), "AI Powered Tool Suite - Kurulum Sihirbazı"));
  auto ended = bexlo.wait_for(60s);
  ASSERT_TRUE(ended) << output();
  EXPECT_EQ(ended->exit_code, 0) << ended->error << output();
  for (int pid : children) EXPECT_TRUE(eventually([&] { return gone(pid); }, 15s)) << "pid " << pid << " left";
  EXPECT_FALSE(healthy(port_));
  EXPECT_NE(host_log().find("window closed: stopping the services"), std::string::npos) << host_log();
  EXPECT_EQ(host_log().find("signal"), std::string::npos) << host_log();
}

TEST_F(DesktopTest, HeadlessFlagKeepsTheTerminalOnADesktop) {
  VirtualDisplay display;
  process::Child bexlo = spawn(display.name(), {"--headless"});
  ASSERT_TRUE(eventually([&] { return output().find("Bexlo is running at") != std::string::npos; }, 120s)) << output();
  ASSERT_EQ(::kill(bexlo.pid(), SIGTERM), 0);
  auto ended = bexlo.wait_for(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, 0) << output();
  EXPECT_EQ(host_log().find("window shows"), std::string::npos);
}

TEST_F(DesktopTest, NoWindowPossibleGivesTheTwoMessagesAndStatusOne) {
  // A display name no server answers on.
  int number = 900;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  process::Command c = command(":" + std::to_string(number));
  c.output = process::Output::Stdout;
  c.time_limit = 60s;
  process::Result result = process::run(c);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.output, "Kritik Hata: WebView2 başlatılamadı.\nArayüz oluşturulamadı, sistem desteklenmiyor.\n");
  EXPECT_FALSE(healthy(port_));
}

}  // namespace
}  // namespace bexlo::host::window::testing
