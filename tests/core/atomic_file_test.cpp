/*
 * Checks that a file is replaced as a whole or not at all. Content is first written to a sibling
 * whose name ends in .part, then renamed over the target. One function takes the content directly,
 * the other hands the part's path to a callback that fills it. The tests compare both the target
 * and the full folder listing, so a leftover part shows up after success and failure alike.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Sorted because directory iteration has no fixed order. Only the top level is listed, so entries
// inside subfolders do not appear.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFile, WritesNewFileAndLeavesNoPart) {
  TempDir dir;
  write_file_atomically(dir / "out.txt", "first content\n");
  EXPECT_EQ(read_file(dir / "out.txt"), "first content\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(AtomicFile, ReplacesExistingFile) {
  TempDir dir;
  // The old text is longer on purpose: overwriting in place without truncating would leave its
  // tail behind the new content.
  write_file(dir / "out.txt", "old content that is longer than the new one\n");
  write_file_atomically(dir / "out.txt", "new\n");
  EXPECT_EQ(read_file(dir / "out.txt"), "new\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(AtomicFile, WritesEmptyAndBinaryContent) {
  TempDir dir;
  // The explicit length 4 keeps the bytes after the embedded NUL, which a plain C string would
  // drop. The last case is 3 MiB, and each case replaces the file of the one before.
  for (const std::string& content : {std::string(), std::string("a\0b\xff", 4), std::string(3 << 20, 'z')}) {
    SCOPED_TRACE(content.size());
    write_file_atomically(dir / "data.bin", content);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes; the trace gives the
    // size instead.
    EXPECT_TRUE(read_file(dir / "data.bin") == content);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFile, MissingFolderThrowsNamingPathAndCreatesNothing) {
  TempDir dir;
  const fs::path target = dir / "missing" / "out.txt";
  // A try block is used instead of EXPECT_THROW because the message has to be inspected: it must
  // hold both the target path and the system's reason.
  try {
    write_file_atomically(target, "content");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    std::string message = e.what();
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, FailedRenameRemovesPart) {
  TempDir dir;
  // A non-empty folder where the file should go makes the rename fail after
  // the part has been written.
  fs::create_directories(dir / "out.txt" / "inside");
  EXPECT_THROW(write_file_atomically(dir / "out.txt", "content"), std::runtime_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
  // The folder in the way must survive the failed rename, not be deleted to make room.
  EXPECT_TRUE(fs::is_directory(dir / "out.txt"));
}

TEST(AtomicFile, ProduceWritesThroughPart) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  // A part left by an earlier run must be removed before the callback starts, otherwise a producer
  // that appends or refuses existing files would go wrong.
  write_file(dir / "doc.pdf.part", "stale part from a crash");
  fs::path seen;
  produce_file_atomically(dir / "doc.pdf", [&](const fs::path& part) {
    seen = part;
    EXPECT_FALSE(fs::exists(part)) << "stale part was not cleared";
    write_file(part, "produced");
  });
  EXPECT_EQ(seen, dir / "doc.pdf.part");
  EXPECT_EQ(read_file(dir / "doc.pdf"), "produced");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

TEST(AtomicFile, ProducerThrowingLeavesOldFileAndNoPart) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  // This type is unrelated to std::runtime_error, so the check passes only if the producer's own
  // exception comes through unwrapped.
  struct ProducerFailed : std::exception {};
  EXPECT_THROW(produce_file_atomically(dir / "doc.pdf",
                                       [](const fs::path& part) {
                                         // Half the output is written before the throw, so there
                                         // is a real part to clean up.
                                         write_file(part, "half");
                                         throw ProducerFailed();
                                       }),
               ProducerFailed);
  EXPECT_EQ(read_file(dir / "doc.pdf"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

TEST(AtomicFile, ProducerWritingNothingThrows) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  try {
    // Returning normally without creating the part counts as a failure, reported with the target's
    // path, and the old file stays.
    produce_file_atomically(dir / "doc.pdf", [](const fs::path&) {});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "doc.pdf").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(dir / "doc.pdf"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

}  // namespace
}  // namespace bexlo
