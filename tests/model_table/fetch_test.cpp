// Fetching a model of the table through the download helper: progress in
// bytes, a cut transfer resumed, checks that keep a wrong file from its
// name, and a disk that fills up.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "core/model_table.h"
#include "model_table/env_guard.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"
#include "tools/models/fetch.h"

using namespace bexlo;
namespace fs = std::filesystem;
using Route = testkit::HttpFileServer::Route;

namespace {

// Sends the model folders and download addresses to a temporary folder and a local server. The
// guard is declared first and so destroyed last, after the server and the folder are gone.
class ModelFetch : public ::testing::Test {
 protected:
  testing_env::EnvGuard env;
  testkit::TempDir dir{"bexlo-model-fetch"};
  testkit::HttpFileServer server;
  std::vector<tools::models::FetchProgress> reports;

  void SetUp() override {
    env.set("BEXLO_TOOL_MODELS", (dir / "tools").string());
    env.set("HF_HOME", (dir / "hf").string());
    env.set("HF_ENDPOINT", server.base_url());
    env.set("BEXLO_EDSR_URL", server.url("/EDSR_x4.pb"));
    env.set("BEXLO_DOWNLOAD_STALL_SECONDS", "5");
    // These three are cleared because values from the machine running the tests could move the
    // cache, forbid downloads or add a token to requests.
    env.unset("HF_HUB_CACHE");
    env.unset("HF_HUB_OFFLINE");
    env.unset("HF_TOKEN");
  }
  // Reports pile up across calls, so a test that looks at one fetch alone has to clear them first.
  Json fetch(const std::string& name) {
    return tools::models::fetch_model(models::get(name), [this](const tools::models::FetchProgress& p) {
      reports.push_back(p);
    });
  }
};

TEST_F(ModelFetch, ACutTransferIsResumedAndTheBytesAreReported) {
  const std::string body(3 * 1024 * 1024 + 17, 'e');
  // The body is 3145745 bytes and the server breaks off after 1048576, which leaves a real
  // remainder to resume.
  server.set("/EDSR_x4.pb", Route::file(body).cut(1024 * 1024));
  const fs::path dest = dir / "tools" / "EDSR_x4.pb";
  try {
    fetch("edsr-x4");
    ADD_FAILURE() << "a cut transfer is not a model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("kept in"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_TRUE(fs::exists(dest.string() + ".part"));
  EXPECT_FALSE(models::status(models::get("edsr-x4")).present);
  // The partial bytes are reported while the model still counts as absent, so an interrupted
  // download is never taken for a finished one.
  EXPECT_GT(models::status(models::get("edsr-x4")).partial_bytes, 0u);

  server.set("/EDSR_x4.pb", Route::file(body));
  // Without this, front() below would be a report from the cut attempt and say nothing about where
  // the resumed one began.
  reports.clear();
  const Json result = fetch("edsr-x4");
  EXPECT_EQ(result["model"], "edsr-x4");
  EXPECT_EQ(testkit::read_file(dest), body);
  EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  const auto ranges = server.ranges("/EDSR_x4.pb");
  ASSERT_FALSE(ranges.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ranges.back().rfind("bytes=", 0), 0u) << "the second request asked for the rest";
  ASSERT_FALSE(reports.empty());
  EXPECT_GT(reports.front().progress.received, 0u) << "the resumed part counts as done";
  EXPECT_EQ(reports.back().file, "EDSR_x4.pb");
  // Progress counts the whole file, not just the resumed part: it starts above zero and ends at
  // 3145745, equal to the total.
  EXPECT_EQ(reports.back().progress.received, body.size());
  ASSERT_TRUE(reports.back().progress.total.has_value());
  EXPECT_EQ(*reports.back().progress.total, body.size());
  EXPECT_TRUE(models::status(models::get("edsr-x4")).present);

  // A complete model is not fetched again.
  const int before = server.gets("/EDSR_x4.pb");
  fetch("edsr-x4");
  EXPECT_EQ(server.gets("/EDSR_x4.pb"), before);
}

TEST_F(ModelFetch, AWrongFileNeverGetsTheModelsName) {
  struct Case {
    const char* model;
    const char* route;
    std::string body;
    const char* says;
  };
  // The rows fail at different checks: the first sends 4004 bytes where 574041195 are expected,
  // the second has content that is not a GGUF model.
  const std::vector<Case> cases = {
      // the published size is fixed: a server that announces another is refused
      {"whisper-large-v3-turbo", "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
       "lmgg" + std::string(4000, '\0'), "expected 574041195"},
      // a language model that is a web page
      {"qwen2.5-1.5b-instruct", "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf",
       "<html><body>Sign in to continue</body></html>" + std::string(64, ' '), "not a GGUF model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    server.set(c.route, Route::file(c.body));
    const auto& model = models::get(c.model);
    try {
      fetch(c.model);
      ADD_FAILURE() << "fetched a wrong file";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    const fs::path dest = models::file_path(model, model.files.front());
    EXPECT_FALSE(fs::exists(dest));
    // Unlike a cut transfer, whose partial file is kept for resuming, a wrong file leaves nothing
    // behind.
    EXPECT_FALSE(fs::exists(dest.string() + ".part"));
  }
}

TEST_F(ModelFetch, ADamagedCopyIsReplacedWhenTheUserAsksAgain) {
  const auto& qwen = models::get("qwen2.5-1.5b-instruct");
  const fs::path dest = models::file_path(qwen, qwen.files.front());
  testkit::write_file(dest, "<html>a saved page</html>" + std::string(64, ' '));
  // Confirms the starting point: the page already sits under the final name and is seen as
  // damaged. If it were taken as good, the fetch below would have no reason to replace it.
  ASSERT_FALSE(models::status(qwen).files[0].problem.empty());
  const std::string gguf = "GGUF" + std::string(4096, '\3');
  server.set("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf", Route::file(gguf));
  fetch("qwen2.5-1.5b-instruct");
  EXPECT_EQ(testkit::read_file(dest), gguf);
  EXPECT_TRUE(models::status(qwen).present);
}

TEST_F(ModelFetch, AModelWithoutAnAddressIsRefusedWithItsFolder) {
  // Set through the fixture's guard, so it is undone after the test; the error must name the
  // folder below this root where the model belongs.
  env.set("BEXLO_LIVE_ROOT", (dir / "live").string());
  try {
    fetch("silero-vad-v5.1.2");
    ADD_FAILURE() << "nothing to fetch from";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "live" / "whisper.cpp" / "models").string()), std::string::npos)
        << e.what();
  }
}

// A file system of its own, a few hundred kilobytes large, for the models
// folder; tests run as root, which mounting needs.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, const std::string& size) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    // errno is read straight after the failed mount, before another call can overwrite it. The
    // constructor does not throw, so callers have to check mounted().
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount out of the tree at once even if a file in it is still open, where
    // a plain unmount would fail as busy.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::string error_;
};

TEST_F(ModelFetch, AFullDiskFailsClearlyAndLeavesNothingUnderTheFinalName) {
  // Mounted over the folder that BEXLO_TOOL_MODELS names, so the size limit applies to the
  // download alone. The local object is destroyed before the fixture's temporary folder, so the
  // mount is detached before that folder is removed.
  SmallDisk disk(dir / "tools", "256k");
  // Stops here if the mount failed, because the 1 MiB body would then go to the ordinary disk and
  // fit.
  ASSERT_TRUE(disk.mounted()) << "mounting a small file system (as root) failed: " << disk.error();
  server.set("/EDSR_x4.pb", Route::file(std::string(1024 * 1024, 'e')));
  try {
    fetch("edsr-x4");
    ADD_FAILURE() << "a megabyte fitted in 256 KiB";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // Just the start of the message is fixed, up to the folder; whatever follows may vary.
    EXPECT_EQ(what.rfind("The disk is full: EDSR_x4.pb could not be written in " + (dir / "tools").string(), 0), 0u)
        << what;
  }
  EXPECT_FALSE(fs::exists(dir / "tools" / "EDSR_x4.pb"));
  EXPECT_FALSE(models::status(models::get("edsr-x4")).present);
}

}  // namespace
