// bexlo.exe itself under Wine. Wine has no WebView2 runtime, so the window
// cannot open: the program must say so and end with status 1 (the window
// itself only runs on real Windows). With another instance holding the
// session's mutex it must end at once, silently, with 0.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/process.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;

process::Command bexlo_command(const std::filesystem::path& local_app_data) {
  process::Command command;
  command.argv = {(platform::ExecutableDir().parent_path() / "bexlo.exe").string()};
  command.output = process::Output::Stdout;
  command.time_limit = 60s;
  command.env["LocalAppData"] = local_app_data.string();
  return command;
}

TEST(BexloExe, SaysWhenNoWebViewCanBeMadeAndEndsWithOne) {
  auto root = std::filesystem::path(::testing::TempDir()) / "bexlo-exe-data";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  auto result = process::run(bexlo_command(root));
  EXPECT_EQ(result.exit_code, 1) << result.error;
  // Standard output is in text mode: each line break is CR LF.
  std::erase(result.output, '\r');
  EXPECT_NE(result.output.find("Kritik Hata: WebView2 başlatılamadı.\n"
                               "Arayüz oluşturulamadı, sistem desteklenmiyor.\n"),
            std::string::npos)
      << result.output;
  // Its data folder went under LocalAppData, and the log with it.
  EXPECT_TRUE(std::filesystem::is_directory(root / "Bexlo")) << result.output;
  std::filesystem::remove_all(root);
}

TEST(BexloExe, EndsAtOnceWhileAnotherInstanceRuns) {
  auto root = std::filesystem::path(::testing::TempDir()) / "bexlo-exe-second";
  std::filesystem::create_directories(root);
  auto held = platform::AcquireSingleInstance();
  ASSERT_TRUE(held.ok);
  auto result = process::run(bexlo_command(root));
  held.release();
  EXPECT_EQ(result.exit_code, 0) << result.error;
  EXPECT_EQ(result.output, "");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace bexlo::host
