// The backend tree inside the real `bexlo` executable: what the build
// appended is the build's assembled folder, and it extracts to the same.
#include <gtest/gtest.h>

#include "host/core/backend_archive.h"
#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

namespace fs = std::filesystem;
using testing::HostFixture;

// Both constants name things on disk: the program file that carries the appended tree, and the
// plain folder it is compared with.
const fs::path kExecutable = BEXLO_COMMAND;
const fs::path kBuildTree = BEXLO_BACKEND_TREE_DIR;

TEST(EmbeddedTree, HoldsTheBuildsBackendFolder) {
  const auto embedded = read_archive_index(kExecutable);
  const auto built = collect_entries(kBuildTree);
  // A hard stop is needed here, because the loop indexes the embedded list by positions of the
  // built one.
  ASSERT_EQ(embedded.size(), built.size());
  for (std::size_t i = 0; i < built.size(); ++i) {
    // Entries are compared position by position, so both lists must also agree in their order.
    EXPECT_EQ(embedded[i].path, built[i].path);
    EXPECT_EQ(embedded[i].directory, built[i].directory) << built[i].path;
    EXPECT_EQ(embedded[i].size, built[i].size) << built[i].path;
  }
  auto tree = archive_tree(kExecutable);
  const std::string version = tree->read("version.txt");
  EXPECT_EQ(version, testkit::read_file(kBuildTree / "version.txt"));
  // A search from position 0 that returns 0 means the text starts with the project version; other
  // text may follow before the closing line feed.
  EXPECT_EQ(version.rfind(BEXLO_PROJECT_VERSION, 0), 0u) << version;
  EXPECT_EQ(version.back(), '\n');
  for (const char* path : {"frontend/index.html", "frontend/vendor/pdfjs/pdf.worker.min.js", "orchestrator/main.cpp",
                           "services/common/queue/task_queue.cpp", "services/common/core/process.cpp",
                           "services/pdf_merge/merge.cpp", "services/pdf_split/main.cpp"}) {
    EXPECT_TRUE(tree->contains(path)) << path;
  }
  // Every file whose presence makes an extracted copy current, the compose
  // file and the runtime recipe among them.
  for (const auto& key : HostOptions{}.key_files) EXPECT_TRUE(tree->contains(key)) << key;
  EXPECT_EQ(tree->read("docker-compose.yml"), testkit::read_file(kBuildTree / "docker-compose.yml"));
}

TEST(EmbeddedTree, ExtractsToTheBuildsFolderAndKeepsTheUsersFiles) {
  HostFixture fixture;
  fixture.options.tree = archive_tree(kExecutable);
  auto host = fixture.make();
  const auto backend = host->GetBackendDir();
  // Written before the extraction, so the last check can show that a file already in the folder
  // survives it.
  testkit::write_file(backend / "frontend" / "host_ip.txt", "172.20.0.1");
  ASSERT_FALSE(host->ExtractBackend({}));

  std::size_t files = 0;
  for (const auto& entry : collect_entries(kBuildTree)) {
    // Its content is checked below through .backend-version, which holds the same text trimmed,
    // without the closing line feed.
    if (entry.path == "version.txt") continue;
    const auto copied = backend / entry.path;
    if (entry.directory) {
      EXPECT_TRUE(fs::is_directory(copied)) << entry.path;
      continue;
    }
    // Counting keeps the test from passing on a folder without files, where no content would be
    // compared.
    ++files;
    EXPECT_EQ(testkit::read_file(copied), testkit::read_file(kBuildTree / entry.path)) << entry.path;
    EXPECT_FALSE(fs::exists(copied.string() + ".part")) << entry.path;
  }
  EXPECT_GT(files, 0u);
  EXPECT_EQ(testkit::read_file(backend / ".backend-version"), trim(testkit::read_file(kBuildTree / "version.txt")));
  EXPECT_EQ(testkit::read_file(backend / "frontend" / "host_ip.txt"), "172.20.0.1");
}

// The real tree carries no speech models (they are fetched on first use),
// so a start after the first copies nothing, and the models' folder the
// speech workers mount is there all the same.
TEST(EmbeddedTree, ASecondStartCopiesNothing) {
  HostFixture fixture;
  fixture.options.tree = archive_tree(kExecutable);
  auto host = fixture.make();
  const auto backend = host->GetBackendDir();
  std::vector<std::string> messages;
  auto progress = [&](const std::string& m) { messages.push_back(m); };
  ASSERT_FALSE(host->ExtractBackend(progress));
  ASSERT_EQ(messages.size(), 1u);
  const auto compose = backend / "docker-compose.yml";
  const auto old_stamp = fs::last_write_time(compose) - std::chrono::hours(1);
  fs::last_write_time(compose, old_stamp);

  messages.clear();
  ASSERT_FALSE(host->ExtractBackend(progress));
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_EQ(fs::last_write_time(compose), old_stamp);
  for (const auto* model : {&fixture.options.speech_model, &fixture.options.vad_model})
    EXPECT_TRUE(fs::is_directory((backend / *model).parent_path())) << *model;
}

}  // namespace
}  // namespace bexlo::host
