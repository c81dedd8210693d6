// The backend tree appended to a Windows executable: the program still
// runs, and the tree reads back with '/' paths whatever Windows calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/process.h"
#include "host/core/backend_archive.h"
#include "host/platform/platform.h"

namespace bexlo::host {
namespace {

using namespace std::chrono_literals;

TEST(WindowsBackendTree, AppendedToAnExecutableThatStillRuns) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "bexlo-tree-test";
  // Leftovers of an earlier run must go, since copy_file fails when the target exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "tree" / "frontend" / "vendor");
  // Binary mode keeps the mixed line ends as written; text mode would turn each LF into CR LF and
  // the comparison below would fail.
  std::ofstream(dir / "tree" / "docker-compose.yml", std::ios::binary) << "services:\r\n  redis: {}\n";
  // The u8 literal is converted from UTF-8, whereas a plain narrow string would be read in the
  // system's code page.
  std::ofstream(dir / "tree" / "frontend" / "vendor" / std::filesystem::path(u8"ağ.js"), std::ios::binary)
      << "export {};";
  auto program = dir / "podman.exe";
  std::filesystem::copy_file(platform::ExecutableDir() / "fakes" / "podman.exe", program);

  auto written = append_backend_archive(dir / "tree", program);
  EXPECT_EQ(written.size(), 4u);  // two folders, two files
  auto tree = archive_tree(program);
  EXPECT_EQ(tree->read("docker-compose.yml"), "services:\r\n  redis: {}\n");
  EXPECT_EQ(tree->read("frontend/vendor/ağ.js"), "export {};");
  EXPECT_TRUE(tree->is_directory("frontend/vendor"));
  // A backslash is not accepted as a second spelling of the same folder.
  EXPECT_FALSE(tree->contains("frontend\\vendor"));

  process::Command command;
  command.argv = {program.string(), "--version"};
  command.output = process::Output::Stdout;
  command.time_limit = 20s;
  auto result = process::run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  // The fake reports its window state and arguments, so this shows that the program still runs
  // after the append and was started hidden.
  EXPECT_EQ(result.output, "window=hidden\narg=[--version]\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace bexlo::host
