// Records of children, and ending what a killed run left behind.
#include "host/native/leftovers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "native_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;

// Starts a process that outlasts the test unless something ends it. Until the exec its name is
// still that of the program that forked it, so returning sooner could let a test record or compare
// the wrong one.
process::Child sleeper() {
  process::Command command;
  command.argv = {"sleep", "120"};
  command.output = process::Output::Discard;
  process::Child child = process::Child::spawn(command);
  // Recorded as the program it runs, once the exec has happened.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_name(child.pid()) == "sleep"; }, 10s));
  return child;
}

// A record is a file named after the pid, holding the start time and then the program's path. Four
// sleepers cover a true record, a wrong start time, a wrong program and a withdrawn record; just
// the first may be killed.
TEST(ChildRecords, EndsOnlyTheRecordedProcessesThatAreStillThemselves) {
  testkit::TempDir dir("bexlo-leftovers");
  ChildRecords records(dir / "children");
  process::Child left = sleeper();
  process::Child reused = sleeper();  // stands for a pid the system gave to another process since
  process::Child other = sleeper();   // recorded as another program
  process::Child forgotten = sleeper();
  records.add(left.pid(), "sleep");
  records.add(forgotten.pid(), "sleep");
  records.remove(forgotten.pid());
  {
    // The start time 1 is not this process's own, so the record must be taken as being about an
    // earlier holder of the pid.
    std::ofstream(dir / "children" / std::to_string(reused.pid())) << "1\n" << "/usr/bin/sleep\n";
    // Here the start time is right and the program alone differs, so this one is spared by the
    // name check.
    std::ofstream(dir / "children" / std::to_string(other.pid()))
        << process_start_time(other.pid()) << "\n/usr/bin/redis-server\n";
    // A file name that is no pid must not stop the sweep, and the file must be cleared away with
    // the rest.
    std::ofstream(dir / "children" / "not-a-pid") << "1\n/usr/bin/sleep\n";
  }

  const std::vector<std::string> ended = records.end_leftovers();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_NE(ended[0].find("(pid " + std::to_string(left.pid()) + ")"), std::string::npos) << ended[0];
  auto gone = left.wait_for(10s);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->signal, SIGKILL);
  for (process::Child* alive : {&reused, &other, &forgotten}) EXPECT_TRUE(alive->running()) << alive->pid();
  EXPECT_TRUE(std::filesystem::is_empty(dir / "children")) << "every record is dropped";
  EXPECT_TRUE(records.end_leftovers().empty());
}

TEST(ChildRecords, ChildrenStartedToEndWithUsGetTheSignalWhenWeDie) {
  // A stand-in parent that starts a child the way the runtime does, then is killed.
  testkit::TempDir dir("bexlo-leftovers");
  process::Command inner;
  inner.argv = {"sleep", "120"};
  end_with_parent(inner, "KILL");
  // end_with_parent() puts a helper program in front of the command; an unchanged first argument
  // means there was none to use.
  ASSERT_NE(inner.argv.front(), "sleep") << "setpriv (util-linux) is missing";
  std::string line;
  for (const auto& arg : inner.argv) line += "'" + arg + "' ";
  process::Command parent;
  // The child runs in the background so that `$!` gives its pid, and `wait` keeps the shell alive
  // as its parent until it is killed.
  parent.argv = {"sh", "-c", line + "& echo $! > '" + (dir / "child").string() + "'; wait"};
  parent.output = process::Output::Discard;
  process::Child shell = process::Child::spawn(parent);
  // The redirection creates the file before echo writes to it, so existing isn't enough: std::stoi
  // would throw on empty text.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir / "child") &&
                                               !testkit::read_file(dir / "child").empty(); }, 10s));
  const int child = std::stoi(testkit::read_file(dir / "child"));
  // The name becomes "sleep" once the helper has done its part and handed over, so the parent
  // isn't killed too early.
  ASSERT_TRUE(testing::eventually([&] { return testing::process_name(child) == "sleep"; }, 10s));
  shell.kill();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(child); }, 10s));
}

}  // namespace
}  // namespace bexlo::native
