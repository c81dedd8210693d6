// The Linux platform layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "host/platform/platform.h"
#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host::platform {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstanceLock, SecondHolderIsRefusedUntilRelease) {
  testkit::TempDir runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  auto first = AcquireSingleInstance();
  ASSERT_TRUE(first.ok);
  auto second = AcquireSingleInstance();
  EXPECT_FALSE(second.ok);
  first.release();
  first.release();  // a second release does nothing
  auto third = AcquireSingleInstance();
  EXPECT_TRUE(third.ok);
  third.release();
}

TEST(SingleInstanceLock, UnusableFolderRunsWithoutTheLock) {
  testkit::TempDir dir;
  testkit::write_file(dir / "file", "x");
  ::setenv("XDG_RUNTIME_DIR", (dir / "file").c_str(), 1);
  auto first = AcquireSingleInstance();
  auto second = AcquireSingleInstance();
  EXPECT_TRUE(first.ok);
  EXPECT_TRUE(second.ok);
}

TEST(DataFolder, FollowsXdgThenHome) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(LocalAppData(), "/data/home");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", "/home/user", 1);
  EXPECT_EQ(LocalAppData(), "/home/user/.local/share");
}

TEST(Browser, OpensTheAddressAsOneArgument) {
  testing::FakePrograms fakes;
  fakes.add("xdg-open", R"(printf '%s' "$1" > "$FAKE_DIR/opened")");
  EXPECT_TRUE(LookPath("xdg-open"));
  EXPECT_FALSE(LookPath("no-such-program-here"));
  OpenInBrowser("https://example.test/a b?x=1;rm -rf /");
  // The fake's shell creates the file before it writes the address: wait
  // for the address itself, not for the file.
  auto opened = fakes.state_dir() / "opened";
  const std::string address = "https://example.test/a b?x=1;rm -rf /";
  auto written = [&] {
    std::error_code error;
    return std::filesystem::exists(opened, error) ? testkit::read_file(opened) : std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (written() != address && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(written(), address);
}

}  // namespace
}  // namespace bexlo::host::platform
