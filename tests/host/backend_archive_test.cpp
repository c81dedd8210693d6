// The backend tree as an archive appended to an executable: written from a
// folder, read back entry by entry, damage refused, extraction from it.
#include "host/core/backend_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "host_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::host {
namespace {

namespace fs = std::filesystem;
using testing::HostFixture;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string bytes_of_every_value() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// Bigger than the 1 MiB pieces the archive streams in, not a multiple of them.
std::string large_content() {
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i) content += std::to_string(i) + ",";
  return content;
}

struct Packed {
  testkit::TempDir dir{"bexlo-archive"};
  fs::path folder = dir / "tree";
  fs::path executable = dir / "program";
  const std::string program_bytes = "\x7f" "ELF pretend program\n";
  std::map<std::string, std::string> files = {
      {"version.txt", "2.0.1\n"},
      {"frontend/index.html", "<!doctype html>"},
      {"frontend/vendor/pdfjs/pdf.worker.min.js", "worker();"},
      {"orchestrator/main.cpp", "int main() {}\n"},
      {"services/common/queue/task_queue.cpp", "// queue\n"},
      {"services/pdf_merge/empty.txt", ""},
      {"services/pdf_merge/binary.bin", bytes_of_every_value()},
      {"services/pdf_merge/large.dat", large_content()},
  };

  Packed() {
    for (const auto& [path, content] : files) {
      fs::create_directories((folder / path).parent_path());
      testkit::write_file(folder / path, content);
    }
    fs::create_directories(folder / "services/empty");
    testkit::write_file(executable, program_bytes);
    append_backend_archive(folder, executable);
  }
};

TEST(BackendArchive, IndexListsEveryEntryDepthFirstWithSizes) {
  Packed packed;
  const auto index = read_archive_index(packed.executable);
  std::vector<std::string> paths;
  for (const auto& entry : index) {
    paths.push_back(entry.path + (entry.directory ? "/" : ""));
    if (!entry.directory) {
      EXPECT_EQ(entry.size, packed.files.at(entry.path).size()) << entry.path;
    }
  }
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "frontend/", "frontend/index.html", "frontend/vendor/", "frontend/vendor/pdfjs/",
                       "frontend/vendor/pdfjs/pdf.worker.min.js", "orchestrator/", "orchestrator/main.cpp",
                       "services/", "services/common/", "services/common/queue/",
                       "services/common/queue/task_queue.cpp", "services/empty/", "services/pdf_merge/",
                       "services/pdf_merge/binary.bin", "services/pdf_merge/empty.txt",
                       "services/pdf_merge/large.dat", "version.txt"}));
}

TEST(BackendArchive, EveryFileReadsBackByteForByteAndTheProgramIsKept) {
  Packed packed;
  auto tree = archive_tree(packed.executable);
  for (const auto& [path, content] : packed.files) {
    EXPECT_FALSE(tree->is_directory(path)) << path;
    EXPECT_EQ(tree->size(path), content.size()) << path;
    EXPECT_EQ(tree->read(path), content) << path;
  }
  const std::string whole = testkit::read_file(packed.executable);
  EXPECT_EQ(whole.substr(0, packed.program_bytes.size()), packed.program_bytes);

  EXPECT_TRUE(tree->is_directory("services"));
  std::vector<std::string> names;
  for (const auto& entry : tree->list("services")) names.push_back(entry.name + (entry.directory ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"common/", "empty/", "pdf_merge/"}));
  EXPECT_TRUE(tree->list("services/empty").empty());
}

TEST(BackendArchive, AMissingEntryIsAnErrorNamingIt) {
  Packed packed;
  auto tree = archive_tree(packed.executable);
  EXPECT_FALSE(tree->contains("docker-compose.yml"));
  EXPECT_TRUE(tree->contains("orchestrator"));
  const std::vector<std::function<void()>> calls = {
      [&] { tree->size("services/nothing.txt"); },
      [&] { tree->open("services/nothing.txt"); },
      [&] { tree->is_directory("services/nothing.txt"); },
      [&] { tree->list("services/nothing.txt"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error for a missing entry";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "open services/nothing.txt: file does not exist");
    }
  }
  EXPECT_THROW(tree->open("services"), std::runtime_error);
  EXPECT_THROW(tree->list("version.txt"), std::runtime_error);
}

TEST(BackendArchive, PackingAgainReplacesTheEarlierArchive) {
  Packed packed;
  const std::string once = testkit::read_file(packed.executable);
  testkit::write_file(packed.folder / "version.txt", "2.0.2\n");
  append_backend_archive(packed.folder, packed.executable);
  EXPECT_EQ(archive_tree(packed.executable)->read("version.txt"), "2.0.2\n");
  testkit::write_file(packed.folder / "version.txt", "2.0.1\n");
  append_backend_archive(packed.folder, packed.executable);
  EXPECT_EQ(testkit::read_file(packed.executable), once);
}

TEST(BackendArchive, DamageIsRefusedClearly) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    std::string expected;
  };
  auto put_u64 = [](std::string& bytes, std::size_t at, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  const std::vector<Case> cases = {
      {"no archive at all", [](std::string& bytes) { bytes = "just a program"; },
       "none found (no trailer at the end of the file)"},
      {"wrong magic", [](std::string& bytes) { bytes[bytes.size() - 24] = 'X'; },
       "none found (no trailer at the end of the file)"},
      {"cut short", [](std::string& bytes) { bytes.erase(bytes.size() - 30, 6); }, "damaged trailer"},
      {"offset past the end",
       [&](std::string& bytes) { put_u64(bytes, bytes.size() - 16, bytes.size() + 5); }, "damaged trailer"},
      {"length too long",
       [&](std::string& bytes) { put_u64(bytes, bytes.size() - 8, bytes.size()); }, "damaged trailer"},
      {"entry count too large",
       [&](std::string& bytes) {
         std::uint64_t archive = 0;
         for (int i = 7; i >= 0; --i) archive = (archive << 8) | static_cast<unsigned char>(bytes[bytes.size() - 16 + i]);
         put_u64(bytes, archive, 1ull << 40);
       },
       "damaged index"},
  };
  for (const auto& c : cases) {
    Packed packed;
    std::string bytes = testkit::read_file(packed.executable);
    c.damage(bytes);
    testkit::write_file(packed.executable, bytes);
    try {
      archive_tree(packed.executable);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& error) {
      const std::string message = error.what();
      EXPECT_TRUE(contains(message, "embedded backend tree in " + packed.executable.string() + ": ")) << message;
      EXPECT_TRUE(contains(message, c.expected)) << c.name << ": " << message;
    }
  }
}

TEST(BackendArchive, AFileThatEndsEarlyIsAReadErrorAndLeavesNoPartFile) {
  Packed packed;
  // The large file's bytes are the last data before the trailer; the trailer
  // still matches, but the file now ends in the middle of them.
  auto tree = archive_tree(packed.executable);
  std::string bytes = testkit::read_file(packed.executable);
  std::ofstream(packed.executable, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1000);

  HostFixture fixture;
  fixture.options.tree = tree;
  auto host = fixture.make();
  const auto target = fixture.data.path() / "large.dat";
  Error error = host->extractEmbeddedFile("services/pdf_merge/large.dat", target);
  ASSERT_TRUE(error);
  EXPECT_TRUE(contains(error.message(), "services/pdf_merge/large.dat")) << error.message();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

TEST(BackendArchive, ExtractionFromTheArchiveCopiesTheTreeAndWritesTheMarker) {
  Packed packed;
  HostFixture fixture;
  fixture.options.tree = archive_tree(packed.executable);
  auto host = fixture.make();
  const auto backend = host->GetBackendDir();
  testkit::write_file(backend / "placed-by-the-user.txt", "mine");
  std::vector<std::string> messages;
  ASSERT_FALSE(host->ExtractBackend([&](const std::string& m) { messages.push_back(m); }));
  EXPECT_EQ(messages, (std::vector<std::string>{"Sistem dosyaları hazırlanıyor (Embedded): " + backend.string()}));
  for (const auto& [path, content] : packed.files) {
    if (path == "version.txt") {
      EXPECT_FALSE(fs::exists(backend / path));  // read, never copied
      continue;
    }
    EXPECT_EQ(testkit::read_file(backend / path), content) << path;
    EXPECT_FALSE(fs::exists(backend / (path + ".part"))) << path;
  }
  EXPECT_TRUE(fs::is_directory(backend / "services/empty"));
  EXPECT_EQ(testkit::read_file(backend / ".backend-version"), "2.0.1");
  EXPECT_EQ(testkit::read_file(backend / "placed-by-the-user.txt"), "mine");
}

}  // namespace
}  // namespace bexlo::host
