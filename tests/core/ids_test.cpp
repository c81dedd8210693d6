#include "core/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

namespace {

TEST(Ids, AreCanonicalVersion4Uuids) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = bexlo::uuid_v4();
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// A generator whose state lives in the process would hand a forked child the
// very ids its parent makes next: the ids are only as unpredictable as their
// source, and this is what a seeded generator gives away.
TEST(Ids, AForkedProcessDoesNotRepeatItsParentsIds) {
  bexlo::uuid_v4();  // any state a generator keeps exists before the fork
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_ends[0]);
    const std::string id = bexlo::uuid_v4();
    const bool written = ::write(pipe_ends[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  const std::string own = bexlo::uuid_v4();
  char buffer[64] = {};
  std::size_t got = 0;
  while (got < 36) {
    const ssize_t n = ::read(pipe_ends[0], buffer + got, sizeof buffer - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 36u);
  EXPECT_NE(std::string(buffer, got), own);
}

}  // namespace
