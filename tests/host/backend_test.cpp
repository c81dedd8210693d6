// Copying the backend tree into the backend folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

using testing::HostFixture;
namespace fs = std::filesystem;

// A small tree with the key files; the model size rules are scaled down so
// the "large file" rule (64 MiB) is exercised by one sparse file.
struct Tree {
  testkit::TempDir root{"bexlo-tree"};
  Tree(const std::string& version = "1.0.39\n") {
    testkit::write_file(root / "version.txt", version);
    for (const char* file : {"docker-compose.yml", "frontend/index.html", "frontend/vendor/pdfjs/pdf.worker.min.js",
                             "orchestrator/main.cpp", "services/common/queue/task_queue.cpp", "services/runtime/Dockerfile",
                             "services/ocr/ocr.cpp"}) {
      fs::create_directories((root.path() / file).parent_path());
      testkit::write_file(root.path() / file, std::string("content of ") + file);
    }
    fs::create_directories(root.path() / "services/models");
    fs::create_directories(root.path() / "services/empty");
    testkit::write_file(root.path() / "services/models/vad.bin", std::string(2000, 'v'));
    // Sparse: 64 MiB of size without 64 MiB of disk.
    std::ofstream big(root.path() / "services/models/speech.bin", std::ios::binary);
    big.seekp(64 * 1024 * 1024 - 1);
    big.put('s');
  }
};

struct Extraction : ::testing::Test {
  Tree tree;
  HostFixture fixture;
  std::unique_ptr<Host> host;
  std::vector<std::string> messages;
  fs::path backend;

  void SetUp() override {
    fixture.options.speech_model = "services/models/speech.bin";
    fixture.options.speech_model_min_bytes = 60 * 1024 * 1024;
    fixture.options.vad_model = "services/models/vad.bin";
    fixture.options.vad_model_min_bytes = 1000;
    host = fixture.make(tree.root.path());
    backend = host->GetBackendDir();
  }
  Error extract() {
    messages.clear();
    return host->ExtractBackend([&](const std::string& m) { messages.push_back(m); });
  }
  fs::file_time_type stamp(const std::string& file) { return fs::last_write_time(backend / file); }
};

TEST_F(Extraction, FirstStartCopiesEverythingAndWritesTheMarkerLast) {
  EXPECT_EQ(backend, fixture.data.path() / "Bexlo" / "Backend");
  ASSERT_FALSE(extract());
  EXPECT_EQ(messages, std::vector<std::string>{"Sistem dosyaları hazırlanıyor (Embedded): " + backend.string()});
  EXPECT_EQ(testkit::read_file(backend / ".backend-version"), "1.0.39");
  EXPECT_EQ(testkit::read_file(backend / "services/ocr/ocr.cpp"), "content of services/ocr/ocr.cpp");
  EXPECT_TRUE(fs::is_directory(backend / "services/empty"));
  EXPECT_EQ(fs::file_size(backend / "services/models/speech.bin"), 64u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(backend / "version.txt"));

  // Current now: nothing is reported or written.
  auto before = stamp("docker-compose.yml");
  ASSERT_FALSE(extract());
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(stamp("docker-compose.yml"), before);
}

TEST_F(Extraction, StatesThatCallForACopy) {
  struct Case {
    const char* name;
    std::function<void(Extraction&)> change;
    bool large_rewritten;
  } cases[] = {
      {"index.html deleted", [](Extraction& t) { fs::remove(t.backend / "frontend/index.html"); }, false},
      {"speech model truncated",
       [](Extraction& t) { fs::resize_file(t.backend / "services/models/speech.bin", 1000); }, true},
      {"voice model too small", [](Extraction& t) { testkit::write_file(t.backend / "services/models/vad.bin", "x"); },
       false},
      {"old marker", [](Extraction& t) { testkit::write_file(t.backend / ".backend-version", "1.0.38"); }, false},
      {"no marker", [](Extraction& t) { fs::remove(t.backend / ".backend-version"); }, false},
  };
  ASSERT_FALSE(extract());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::write_file(backend / "orchestrator/main.cpp", "edited by hand");
    c.change(*this);
    auto large_before = fs::last_write_time(backend / "services/models/speech.bin");
    fs::last_write_time(backend / "services/models/speech.bin", large_before - std::chrono::hours(1));
    large_before = fs::last_write_time(backend / "services/models/speech.bin");
    ASSERT_FALSE(extract());
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(testkit::read_file(backend / "orchestrator/main.cpp"), "content of orchestrator/main.cpp");
    EXPECT_EQ(fs::file_size(backend / "services/models/speech.bin"), 64u * 1024 * 1024);
    EXPECT_EQ(fs::last_write_time(backend / "services/models/speech.bin") != large_before, c.large_rewritten);
    EXPECT_EQ(testkit::read_file(backend / ".backend-version"), "1.0.39");
  }
}

TEST_F(Extraction, NewVersionKeepsFilesItDoesNotHave) {
  ASSERT_FALSE(extract());
  testkit::write_file(backend / "frontend/host_ip.txt", "172.20.0.1");
  testkit::write_file(backend / "services/old-tool.cpp", "from 1.0.38");
  testkit::write_file(tree.root / "version.txt", "1.0.40\n");
  ASSERT_FALSE(extract());
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(testkit::read_file(backend / ".backend-version"), "1.0.40");
  EXPECT_EQ(testkit::read_file(backend / "frontend/host_ip.txt"), "172.20.0.1");
  EXPECT_EQ(testkit::read_file(backend / "services/old-tool.cpp"), "from 1.0.38");
}

TEST_F(Extraction, LeftoverPartIsReplaced) {
  fs::create_directories(backend / "orchestrator");
  testkit::write_file(backend / "orchestrator/main.cpp.part", "half a file from a crash");
  ASSERT_FALSE(extract());
  EXPECT_FALSE(fs::exists(backend / "orchestrator/main.cpp.part"));
  EXPECT_EQ(testkit::read_file(backend / "orchestrator/main.cpp"), "content of orchestrator/main.cpp");
}

TEST_F(Extraction, FailureNamesTheRootAndLeavesNoMarker) {
  // A folder where a file must go makes the rename fail.
  fs::create_directories(backend / "services/ocr/ocr.cpp/inside");
  auto error = extract();
  EXPECT_THAT(error.message(), ::testing::StartsWith("backend dosyası çıkarılamadı (services): "));
  EXPECT_TRUE(error.cause());
  EXPECT_FALSE(fs::exists(backend / ".backend-version"));
  EXPECT_FALSE(fs::exists(backend / "services/ocr/ocr.cpp.part"));
}

TEST_F(Extraction, ARootTheTreeDoesNotHoldIsSkipped) {
  fs::remove(tree.root / "docker-compose.yml");
  ASSERT_FALSE(extract());
  EXPECT_FALSE(fs::exists(backend / "docker-compose.yml"));
  EXPECT_EQ(testkit::read_file(backend / "services/ocr/ocr.cpp"), "content of services/ocr/ocr.cpp");
  EXPECT_EQ(testkit::read_file(backend / "frontend/index.html"), "content of frontend/index.html");
  EXPECT_EQ(testkit::read_file(backend / ".backend-version"), "1.0.39");
  // The copy can never be current without its compose file, so it is made again.
  ASSERT_FALSE(extract());
  EXPECT_EQ(messages.size(), 1u);
}

TEST_F(Extraction, MissingVersionIsReported) {
  fs::remove(tree.root / "version.txt");
  EXPECT_THAT(extract().message(), ::testing::StartsWith("gömülü backend sürümü okunamadı: "));
}

TEST(DataFolder, FallsBackToTheTemporaryFolder) {
  HostOptions options;
  options.local_app_data = "";
  options.data_folder_name = "Bexlo";
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::unsetenv("HOME");
  Host host(options);
  EXPECT_EQ(host.GetLocalDataDir(), fs::temp_directory_path() / "Bexlo");
}

TEST(Marker, WritesThroughPartAndReplaces) {
  testkit::TempDir dir;
  ASSERT_FALSE(writeMarkerAtomically(dir / "marker", "one"));
  ASSERT_FALSE(writeMarkerAtomically(dir / "marker", "two"));
  EXPECT_EQ(testkit::read_file(dir / "marker"), "two");
  EXPECT_FALSE(fs::exists(dir / "marker.part"));
  EXPECT_TRUE(writeMarkerAtomically(dir / "missing-folder" / "marker", "x"));
}

}  // namespace
}  // namespace bexlo::host
