/*
 * Tests writing a file so that its final name shows only whole content: the bytes go to a part
 * file in the target's folder, which is then renamed over the target. Each test works in a
 * temporary folder of its own, and the names left there are compared exactly, so a stray part
 * shows up. The cases run from plain writes and producer callbacks to failed writes, racing
 * writers and a writer that dies half-way.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using testkit::read_file;
using testkit::TempDir;
using testkit::write_file;

// Sorted, because directory iteration has no set order and the tests compare the list exactly.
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
  // Longer than the new content, so overwriting in place without truncating would show as a
  // leftover tail.
  write_file(dir / "out.txt", "old content that is longer than the new one\n");
  write_file_atomically(dir / "out.txt", "new\n");
  EXPECT_EQ(read_file(dir / "out.txt"), "new\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.txt"});
}

TEST(AtomicFile, WritesEmptyAndBinaryContent) {
  TempDir dir;
  // The length 4 is given because the literal holds a zero byte: without it the string would stop
  // after "a". The last case is 3 MiB, 3145728 bytes.
  for (const std::string& content : {std::string(), std::string("a\0b\xff", 4), std::string(3 << 20, 'z')}) {
    SCOPED_TRACE(content.size());
    write_file_atomically(dir / "data.bin", content);
    EXPECT_TRUE(read_file(dir / "data.bin") == content);
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFile, MissingFolderThrowsNamingPathAndCreatesNothing) {
  TempDir dir;
  const fs::path target = dir / "missing" / "out.txt";
  // Caught by hand rather than with EXPECT_THROW, because the message must name both the target
  // and the system's reason.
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
  EXPECT_TRUE(fs::is_directory(dir / "out.txt"));
}

TEST(AtomicFile, ProduceWritesThroughAFreshPartOfItsOwn) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  // Another writer's part (or a crashed attempt's) under the old fixed name:
  // not this writer's to truncate, rename or remove.
  write_file(dir / "doc.pdf.part", "someone else's part");
  fs::path seen;
  produce_file_atomically(dir / "doc.pdf", [&](const fs::path& part) {
    seen = part;
    EXPECT_FALSE(fs::exists(part)) << "the part given is not fresh";
    write_file(part, "produced");
  });
  EXPECT_EQ(seen.parent_path(), dir.path());
  const std::string name = seen.filename().string();
  // The part keeps the target's name as its prefix, since the clean-up by task finds parts by how
  // their names start.
  EXPECT_TRUE(name.starts_with("doc.pdf.") && is_part_name(name)) << name;
  EXPECT_NE(name, "doc.pdf.part");
  EXPECT_EQ(read_file(dir / "doc.pdf"), "produced");
  EXPECT_EQ(read_file(dir / "doc.pdf.part"), "someone else's part");
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"doc.pdf", "doc.pdf.part"}));
}

TEST(AtomicFile, EachWriterGetsItsOwnPartName) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string name = unique_part_path(dir / "task-0123456789_out.pdf").filename().string();
    EXPECT_TRUE(name.starts_with("task-0123456789_out.pdf.") && is_part_name(name)) << name;
    names.insert(name);
  }
  // A set drops duplicates, so 50 names after 50 calls means no two calls gave the same one.
  EXPECT_EQ(names.size(), 50u);
}

// Two runs of the same task write the same output at once: whatever order
// their writes and renames take, the file under the final name is always one
// writer's content whole, and neither writer fails.
TEST(AtomicFile, ConcurrentWritersOfOnePathNeverMixTheirContent) {
  TempDir dir;
  const fs::path target = dir / "result.bin";
  constexpr int kWriters = 4;
  constexpr int kRounds = 12;
  std::vector<std::string> contents;
  // Each writer has its own letter and length (1048576 bytes of a, 1052675 of b, and so on), so a
  // cut file or one mixed from two writers matches none of the four.
  for (int w = 0; w < kWriters; ++w) contents.push_back(std::string((1 << 20) + w * 4099, static_cast<char>('a' + w)));
  // Written before the reader starts, so its first read already has a whole file to find.
  write_file(target, contents[0]);

  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  // Only the reader thread touches this until it is joined, so it needs no lock.
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (writing.load()) {
      const std::string seen = read_file(target);
      if (std::find(contents.begin(), contents.end(), seen) == contents.end() && bad.size() < 3)
        bad.push_back(std::to_string(seen.size()) + " bytes");
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          // Even rounds pass the content as a string and odd rounds use a callback, so the two
          // ways of writing also race each other.
          if (round % 2 == 0) {
            write_file_atomically(target, contents[w]);
          } else {
            produce_file_atomically(target, [&](const fs::path& part) { write_file(part, contents[w]); });
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  // Cleared only after the writers are joined, so the reader keeps looking until the last rename
  // is done.
  writing = false;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(bad.empty()) << "a mixed or cut file under the final name: " << bad.front();
  const std::string last = read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end()) << last.size() << " bytes";
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"result.bin"});
}

// A writer that dies mid-write leaves its part under its own name; the
// clean-up of its task still finds it by the output's name.
TEST(AtomicFile, ACrashedWritersPartIsFoundByTheTaskCleanup) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit inside the producer, so no destructor or unwinding runs and its part
  // stays behind, as after a crash. Status 0 can come only from there; getting past the call would
  // end with 1.
  if (child == 0) {
    produce_file_atomically(dir / "0f1e2d3c-task_out.pdf", [](const fs::path& part) {
      write_file(part, "half");
      ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> left = testkit::part_files_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("0f1e2d3c-task_out.pdf.")) << left[0];

  // Another task's id must match nothing; the right one then removes the part and returns its
  // name.
  EXPECT_TRUE(remove_part_files(dir.path(), {"ffffffff-other"}).empty());
  EXPECT_EQ(remove_part_files(dir.path(), {"0f1e2d3c-task"}), left);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, ProducerThrowingLeavesOldFileAndNoPart) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  // Not derived from std::runtime_error, so the test passes only if the producer's own exception
  // comes through unchanged.
  struct ProducerFailed : std::exception {};
  EXPECT_THROW(produce_file_atomically(dir / "doc.pdf",
                                       [](const fs::path& part) {
                                         write_file(part, "half");
                                         throw ProducerFailed();
                                       }),
               ProducerFailed);
  EXPECT_EQ(read_file(dir / "doc.pdf"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.pdf"});
}

// A producer that returns without creating its part counts as a failure: the error names the
// target, and the old file stays.
TEST(AtomicFile, ProducerWritingNothingThrows) {
  TempDir dir;
  write_file(dir / "doc.pdf", "old");
  try {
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
