// The setup page as the host writes it out, without a window.
#include "host/setup/setup_page.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace bexlo::host::setup {
namespace {

namespace fs = std::filesystem;

class RecordingPage final : public Page {
 public:
  void dispatch(std::function<void()> action) override { action(); }
  void evaluate(const std::string&) override {}
  void navigate(const std::string& url) override { addresses.push_back(url); }
  std::vector<std::string> addresses;
};

TEST(SetupPage, WebInterfaceAddressFollowsTheOrchestratorPort) {
  const std::string standard = setup_page_html(8188);
  EXPECT_NE(standard.find("\"http://127.0.0.1:8188\""), std::string::npos);
  const std::string moved = setup_page_html(49152);
  EXPECT_EQ(moved.find("127.0.0.1:8188"), std::string::npos);
  EXPECT_NE(moved.find("\"http://127.0.0.1:49152\""), std::string::npos);
  EXPECT_NE(moved.find("<title>AI Powered Tool Suite Setup</title>"), std::string::npos);
}

TEST(SetupPage, LoadWritesAFreshCopyAndOpensItAsAFileAddress) {
  testkit::TempDir folder("bexlo setup");  // a space, to be encoded
  testkit::write_file(folder / "ai_setup.html", "an older copy");
  RecordingPage page;
  const fs::path file = LoadSetupUI(page, folder.path(), 8188);
  EXPECT_EQ(file, folder / "ai_setup.html");
  EXPECT_EQ(testkit::read_file(file), setup_page_html(8188));
  ASSERT_EQ(page.addresses.size(), 1u);
  EXPECT_EQ(page.addresses[0], file_address(file));
  EXPECT_TRUE(page.addresses[0].starts_with("file:///")) << page.addresses[0];
  EXPECT_EQ(page.addresses[0].find(' '), std::string::npos);
  EXPECT_NE(page.addresses[0].find("bexlo%20setup"), std::string::npos);
  // Nothing half-written is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(SetupPage, UnwritableFolderStillOpensTheAddress) {
  // A path under a file cannot be a folder, even for root.
  testkit::TempDir folder("bexlo-setup");
  testkit::write_file(folder / "not-a-folder", "x");
  RecordingPage page;
  const fs::path file = LoadSetupUI(page, folder / "not-a-folder", 8188);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(page.addresses.size(), 1u);
  EXPECT_EQ(page.addresses[0], file_address(file));
}

TEST(SetupPage, FileAddressEncodesWhatAnAddressCannotHold) {
  EXPECT_EQ(file_address("/tmp/ai_setup.html"), "file:///tmp/ai_setup.html");
  EXPECT_EQ(file_address("/home/ayşe/a b#c?d%e.html"), "file:///home/ay%C5%9Fe/a%20b%23c%3Fd%25e.html");
}

TEST(SetupPage, TemporaryFolderIsTheUsersOwn) {
  testkit::TempDir runtime("bexlo-runtime");
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string before = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  EXPECT_EQ(user_temp_folder("/fallback"), runtime.path());
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(user_temp_folder("/fallback"), fs::path("/fallback"));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(user_temp_folder("/fallback"), fs::path("/fallback"));
  if (saved) ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
}

}  // namespace
}  // namespace bexlo::host::setup
