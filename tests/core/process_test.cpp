#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testkit/temp_dir.h"

namespace bexlo::process {
namespace {

using namespace std::chrono_literals;
using testkit::TempDir;

// A process killed by us may linger as a zombie until whoever adopted it
// reaps it; for these tests that counts as gone.
bool gone_or_zombie(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// SIGKILL takes effect asynchronously for processes we are not waiting for.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (gone_or_zombie(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool no_children_left() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Builds a Command one setting at a time.
class Cmd {
 public:
  explicit Cmd(std::vector<std::string> argv) { command_.argv = std::move(argv); }
  Cmd& in(const std::filesystem::path& dir) { return set(command_.working_dir, dir); }
  Cmd& input(std::string data) { return set(command_.stdin_data, std::move(data)); }
  Cmd& limit(std::chrono::milliseconds limit) { return set(command_.time_limit, limit); }
  Cmd& output(Output output) { return set(command_.output, output); }
  Cmd& log_to(const std::filesystem::path& file) { return output(Output::LogFile).set(command_.log_file, file); }
  Cmd& memory(std::uint64_t bytes) { return set(command_.memory_limit, bytes); }
  Cmd& keep(std::size_t bytes) { return set(command_.output_limit, bytes); }
  Cmd& env(const std::string& key, std::optional<std::string> value) {
    command_.env[key] = std::move(value);
    return *this;
  }
  operator Command() const { return command_; }

 private:
  template <typename Field, typename Value>
  Cmd& set(Field& field, Value&& value) {
    field = std::forward<Value>(value);
    return *this;
  }
  Command command_;
};

Cmd shell(const std::string& script) { return Cmd({"sh", "-c", script}); }

struct RunCase {
  RunCase(std::string name, Command command, std::string error, std::optional<std::string> output, bool started = true,
          int exit_code = 0, int signal = 0, bool timed_out = false)
      : name(std::move(name)),
        command(std::move(command)),
        error(std::move(error)),
        output(std::move(output)),
        started(started),
        exit_code(exit_code),
        signal(signal),
        timed_out(timed_out) {}
  std::string name;
  Command command;
  std::string error;
  std::optional<std::string> output;  // checked when set
  bool started;
  int exit_code;
  int signal;
  bool timed_out;
};

TEST(ProcessRun, ReportsHowCommandsEnd) {
  TempDir dir;
  testkit::write_file(dir / "plain.txt", "not a program\n");
  std::filesystem::create_directory(dir / "bin");
  testkit::write_file(dir / "bin" / "bexlo-hello", "#!/bin/sh\necho hello from path\n");
  ::chmod((dir / "bin" / "bexlo-hello").c_str(), 0755);
  ::setenv("BEXLO_TEST_REMOVED", "present", 1);

  const std::string not_executable = (dir / "plain.txt").string();
  const std::string big_input(1 << 20, 'x');

  std::vector<RunCase> cases = {
      {"true", Cmd({"true"}), "", ""},
      {"false", Cmd({"false"}), "exit status 1", "", true, 1},
      {"exit 3", shell("exit 3"), "exit status 3", "", true, 3},
      {"killed by a signal", shell("kill -TERM $$"), "signal 15", "", true, -1, SIGTERM},
      {"missing program", Cmd({"bexlo-no-such-program"}),
       "cannot start bexlo-no-such-program: No such file or directory", "", false, -1},
      {"missing path", Cmd({"/nonexistent/bexlo-tool"}),
       "cannot start /nonexistent/bexlo-tool: No such file or directory", "", false, -1},
      {"not executable", Cmd({not_executable}), "cannot start " + not_executable + ": Permission denied", "", false,
       -1},
      {"missing working folder", Cmd({"pwd"}).in(dir / "nowhere"),
       "cannot start pwd: working folder " + (dir / "nowhere").string() + ": No such file or directory", "", false, -1},
      {"time limit", Cmd({"sleep", "30"}).limit(200ms), "timed out after 200ms", "", true, -1, SIGKILL, true},
      {"stdin through cat", Cmd({"cat"}).input("line one\nline two"), "", "line one\nline two"},
      {"stdin the child never reads", Cmd({"true"}).input(big_input), "", ""},
      {"combined keeps the order written", shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2"), "",
       "out1\nerr1\nout2\nerr2\n"},
      {"stdout drops stderr", shell("echo out; echo err >&2").output(Output::Stdout), "", "out\n"},
      {"stderr drops stdout", shell("echo out; echo err >&2").output(Output::Stderr), "", "err\n"},
      {"discard", shell("echo out; echo err >&2").output(Output::Discard), "", ""},
      {"working folder", Cmd({"pwd"}).in(dir.path()), "", std::filesystem::canonical(dir.path()).string() + "\n"},
      {"env set", shell("echo ${BEXLO_TEST_X-unset}").env("BEXLO_TEST_X", "hello"), "", "hello\n"},
      {"env removed", shell("echo ${BEXLO_TEST_REMOVED-unset}").env("BEXLO_TEST_REMOVED", std::nullopt), "", "unset\n"},
      {"env inherited", shell("echo ${BEXLO_TEST_REMOVED-unset}"), "", "present\n"},
      {"program found on the child's PATH", Cmd({"bexlo-hello"}).env("PATH", (dir / "bin").string()), "",
       "hello from path\n"},
  };

  // Every case once as posix_spawn starts it and once through the path that
  // sets a memory limit before the program starts.
  const std::size_t plain = cases.size();
  for (std::size_t i = 0; i < plain; ++i) {
    RunCase limited = cases[i];
    limited.name += " (memory limit)";
    limited.command.memory_limit = std::uint64_t{1} << 30;
    cases.push_back(limited);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result = run(c.command);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok(), c.error.empty());
    EXPECT_EQ(result.started, c.started);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.timed_out, c.timed_out);
    if (c.output) {
      EXPECT_EQ(result.output, *c.output);
    }
  }
  ::unsetenv("BEXLO_TEST_REMOVED");
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessRun, LogFileIsCreatedThenAppendedTo) {
  TempDir dir;
  Command command = shell("echo out; echo err >&2; exit 2").log_to(dir / "tool.log");

  Result first = run(command);
  EXPECT_EQ(first.error, "exit status 2");
  EXPECT_EQ(first.output, "");
  EXPECT_EQ(testkit::read_file(command.log_file), "out\nerr\n");

  run(command);
  EXPECT_EQ(testkit::read_file(command.log_file), "out\nerr\nout\nerr\n");
}

TEST(ProcessRun, AFullLogFileIsMovedAsideWhenTheNextChildStarts) {
  TempDir dir;
  Command command = shell("echo fresh").log_to(dir / "tool.log");
  command.log_file_limit = 1000;
  const std::string old(1500, 'o');
  testkit::write_file(command.log_file, old);
  run(command);
  EXPECT_EQ(testkit::read_file(command.log_file), "fresh\n");
  EXPECT_EQ(testkit::read_file(dir / "tool.log.1"), old);
  // Under the limit it is appended to as before.
  run(command);
  EXPECT_EQ(testkit::read_file(command.log_file), "fresh\nfresh\n");
  EXPECT_EQ(testkit::read_file(dir / "tool.log.1"), old);
}

TEST(ProcessRun, LogFileThatCannotBeOpenedMeansNotStarted) {
  TempDir dir;
  Command command = Cmd({"true"}).log_to(dir / "missing" / "tool.log");
  Result result = run(command);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "cannot start true: log file " + command.log_file.string() + ": No such file or directory");
}

TEST(ProcessRun, LinesArriveInOrderIncludingAnUnterminatedLast) {
  std::vector<std::string> lines;
  Command command = shell("echo one; echo two >&2; echo; printf three").output(Output::Lines);
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  Result result = run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
  EXPECT_EQ(result.output, "");
}

TEST(ProcessRun, ThrowingLineHandlerLeavesNoChildBehind) {
  Command command = shell("echo first; sleep 30").output(Output::Lines);
  command.on_line = [](const std::string& line) { throw std::runtime_error("handler saw " + line); };
  EXPECT_THROW(run(command), std::runtime_error);
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessRun, TimeLimitKillsGrandchildren) {
  Command command = shell("sleep 300 & echo $!; sleep 30");
  command.time_limit = 200ms;
  Result result = run(command);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out after 200ms");
  ASSERT_FALSE(result.output.empty());
  pid_t grandchild = std::stoi(result.output);
  EXPECT_TRUE(ends_soon(grandchild)) << "sleep " << grandchild << " survived";
}

TEST(ProcessRun, LargeStdinDoesNotDeadlockAgainstOutput) {
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  Command command = Cmd({"cat"}).input(input).output(Output::Stdout).keep(input.size());
  Result result = run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.output_dropped, 0u);
  EXPECT_EQ(result.output.size(), input.size());
  EXPECT_TRUE(result.output == input);
}

TEST(ProcessRun, RunsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 10;
  std::vector<std::vector<Result>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      for (int i = 0; i < kRunsEach; ++i) {
        Command command = Cmd({"sh", "-c", "cat; echo \" $0\"", std::to_string(t * 100 + i)}).input("thread");
        results[t].push_back(run(command));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(results[t].size(), size_t{kRunsEach});
    for (int i = 0; i < kRunsEach; ++i) {
      EXPECT_TRUE(results[t][i].ok()) << results[t][i].error;
      EXPECT_EQ(results[t][i].output, "thread " + std::to_string(t * 100 + i) + "\n");
    }
  }
}

TEST(ProcessRun, ANoisyProgramLeavesOnlyTheTailOfItsOutput) {
  // 64 MiB of warnings, then the line that says what went wrong.
  Result noisy = run(shell("head -c 67108864 /dev/zero | tr '\\0' w; echo; echo the real error >&2; exit 1"));
  EXPECT_EQ(noisy.error, "exit status 1");
  EXPECT_LE(noisy.output.size(), Command::kDefaultOutputLimit + 100);
  EXPECT_EQ(noisy.output_dropped, 67108864u + 1 + 15 - Command::kDefaultOutputLimit);
  EXPECT_EQ(noisy.output.rfind("[" + std::to_string(noisy.output_dropped) + " bytes of earlier output dropped]\nwww", 0),
            0u)
      << noisy.output.substr(0, 100);
  EXPECT_TRUE(noisy.output.ends_with("www\nthe real error\n"));

  // Data the caller reads (standard output alone) is cut without a note,
  // and never inside a character.
  Result data = run(shell("for i in $(seq 1 3000); do printf 'ç%04d' $i; done").output(Output::Stdout).keep(1001));
  EXPECT_TRUE(data.ok());
  // The last 1001 bytes begin with the second byte of a 'ç', which goes too.
  EXPECT_EQ(data.output.size(), 1000u);
  EXPECT_TRUE(data.output.starts_with("2834ç2835")) << data.output.substr(0, 10);
  EXPECT_TRUE(data.output.ends_with("ç3000"));
  EXPECT_EQ(data.output_dropped, 3000u * 6 - 1000);
  EXPECT_EQ(data.output, [] {
    std::string all;
    for (int i = 1; i <= 3000; ++i) all += "ç" + std::string(4 - std::to_string(i).size(), '0') + std::to_string(i);
    return all.substr(all.size() - 1000);
  }());
}

TEST(ProcessRun, AnEndlessLineArrivesInBoundedPieces) {
  std::vector<std::string> lines;
  Command command = shell("head -c 200000 /dev/zero | tr '\\0' x; printf '\\nend'").output(Output::Lines);
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_TRUE(run(command).ok());
  std::size_t xs = 0;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), kMaxLineBytes);
    if (line != "end") xs += line.size();
  }
  EXPECT_EQ(xs, 200000u);
  ASSERT_EQ(lines.size(), 5u);  // three full pieces, the rest of the line, "end"
  EXPECT_EQ(lines.back(), "end");
}

TEST(ProcessRun, TheMemoryLimitHoldsFromTheProgramsStart) {
  // The shell reports its own data limit, in KiB.
  Result shown = run(shell("ulimit -d").output(Output::Stdout).memory(200ull << 20));
  EXPECT_EQ(shown.output, "204800\n");
  // A program that wants more than it is given fails in its own way, and
  // the same program runs under a limit that fits.
  const std::vector<std::string> allocate = {"python3", "-c", "b = bytearray(400 * 1024 * 1024); print(len(b))"};
  Result refused = run(Cmd(allocate).memory(200ull << 20));
  EXPECT_EQ(refused.error, "exit status 1");
  EXPECT_NE(refused.output.find("MemoryError"), std::string::npos) << refused.output;
  Result fits = run(Cmd(allocate).memory(2ull << 30));
  EXPECT_EQ(fits.output, "419430400\n");
  EXPECT_TRUE(no_children_left());
}

// Lowers this process's hard data limit to 100 MiB, then asks for 200 MiB
// for a child: ends with 0 when the child got the 100 MiB it could have.
[[noreturn]] void run_under_a_lower_hard_limit() {
  rlimit hard{};
  hard.rlim_cur = hard.rlim_max = 100ull << 20;
  ::setrlimit(RLIMIT_DATA, &hard);
  Result shown = run(shell("ulimit -d").output(Output::Stdout).memory(200ull << 20));
  std::_Exit(shown.ok() && shown.output == "102400\n" ? 0 : 1);
}

TEST(ProcessRun, AMemoryLimitNeverGoesAboveAHardLimitSetBeforeUs) {
  // In a process of its own: a hard limit, once lowered, stays.
  EXPECT_EXIT(run_under_a_lower_hard_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessChild, AMemoryLimitedChildStreamsAndKeepsItsGroup) {
  std::vector<std::string> lines;
  Command command = shell("ulimit -d; ps -o pgid= -p $$").output(Output::Lines);
  command.memory_limit = 300ull << 20;
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  Child child = Child::spawn(command);
  const int pid = child.pid();
  EXPECT_TRUE(child.wait().ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "307200");
  EXPECT_EQ(std::stoi(lines[1]), pid) << "its own process group, so stopping it stops what it started";
}

TEST(ProcessChild, DoesNotInheritOtherDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  Child child = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard));
  Child limited = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard).memory(1ull << 30));
  ::close(fds[1]);
  // The read end sees end of file only if no process holds the write end.
  pollfd fd{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&fd, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(limited.running());
  ::close(fds[0]);
}

TEST(ProcessChild, StopEndsItWithSigterm) {
  Child child = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard));
  EXPECT_GT(child.pid(), 0);
  EXPECT_TRUE(child.running());
  Result result = child.stop(5000ms);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.error, "signal 15");
  EXPECT_FALSE(child.running());
  EXPECT_EQ(child.wait().error, "signal 15");
  EXPECT_TRUE(no_children_left());
}

// Collects lines from a Child's reader thread so the test can wait until
// the child has said something.
class LineWatcher {
 public:
  std::function<void(const std::string&)> handler() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      changed_.notify_all();
    };
  }
  std::optional<std::string> first_line() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return !lines_.empty(); })) return std::nullopt;
    return lines_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(ProcessChild, StopEscalatesToSigkillAfterGrace) {
  LineWatcher watcher;
  Command command = shell("trap '' TERM; echo ready; sleep 30").output(Output::Lines);
  command.on_line = watcher.handler();
  Child child = Child::spawn(command);
  ASSERT_EQ(watcher.first_line(), "ready");  // the trap is set from here on
  Result result = child.stop(200ms);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.error, "signal 9");
  EXPECT_FALSE(child.running());
}

TEST(ProcessChild, StopAndKillTakeGrandchildrenToo) {
  for (bool use_stop : {true, false}) {
    SCOPED_TRACE(use_stop ? "stop" : "kill");
    LineWatcher watcher;
    Command command = shell("sleep 300 & echo $!; sleep 30").output(Output::Lines);
    command.on_line = watcher.handler();
    Child child = Child::spawn(command);
    auto first = watcher.first_line();
    ASSERT_TRUE(first.has_value());
    pid_t grandchild = std::stoi(*first);
    if (use_stop) {
      EXPECT_EQ(child.stop(2000ms).signal, SIGTERM);
    } else {
      child.kill();
      EXPECT_EQ(child.wait().signal, SIGKILL);
    }
    EXPECT_FALSE(child.running());
    EXPECT_TRUE(ends_soon(grandchild)) << "sleep " << grandchild << " survived";
  }
}

TEST(ProcessChild, WaitReportsExitAndDeliversAllLines) {
  std::vector<std::string> lines;  // written by the reader thread, read after wait() joined it
  Command command = shell("echo a; echo b >&2; printf c; exit 4").output(Output::Lines);
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  Child child = Child::spawn(command);
  Result result = child.wait();
  EXPECT_EQ(result.error, "exit status 4");
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ProcessChild, StdinReachesTheChild) {
  std::vector<std::string> lines;
  Command command = Cmd({"cat"}).input("x\ny").output(Output::Lines);
  command.on_line = [&](const std::string& line) { lines.push_back(line); };
  Child child = Child::spawn(command);
  EXPECT_TRUE(child.wait().ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessChild, WaitForGivesUpThenWaitHonoursTimeLimit) {
  Child child = Child::spawn(Cmd({"sleep", "30"}).limit(300ms).output(Output::Discard));
  EXPECT_FALSE(child.wait_for(10ms).has_value());
  EXPECT_TRUE(child.running());
  Result result = child.wait();
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out after 300ms");
  ASSERT_TRUE(child.wait_for(0ms).has_value());
  EXPECT_TRUE(child.wait_for(0ms)->timed_out);
}

TEST(ProcessChild, DestructorKillsAndReaps) {
  pid_t pid = 0;
  {
    Child child = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard));
    pid = child.pid();
    ASSERT_TRUE(child.running());
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessChild, MoveTransfersOwnership) {
  Child first = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard));
  const pid_t first_pid = first.pid();
  Child moved(std::move(first));
  EXPECT_EQ(moved.pid(), first_pid);
  EXPECT_EQ(first.pid(), -1);
  EXPECT_FALSE(first.running());

  moved = Child::spawn(Cmd({"sleep", "30"}).output(Output::Discard));
  EXPECT_NE(moved.pid(), first_pid);
  // The child that was replaced has been killed and reaped.
  EXPECT_EQ(::kill(first_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(moved.running());
}

TEST(ProcessChild, SpawnRefusesWhatItCannotDo) {
  try {
    Child::spawn(Cmd({"bexlo-no-such-program"}).output(Output::Discard));
    ADD_FAILURE() << "spawn started a missing program";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot start bexlo-no-such-program: No such file or directory");
  }
  EXPECT_THROW(Child::spawn(Cmd({"true"})), std::invalid_argument);
  EXPECT_THROW(Child::spawn(Cmd({"true"}).output(Output::Stdout)), std::invalid_argument);
  EXPECT_THROW(Child::spawn(Cmd({"true"}).output(Output::Stderr)), std::invalid_argument);
  EXPECT_TRUE(no_children_left());
}

TEST(ProcessChild, StreamsBulkDataThroughBothEndsWithStderrApart) {
  // More than any pipe buffer in both directions, so neither end can finish
  // without the other reading: the caller writes from one thread and reads
  // from another, as a frame filter between two programs does.
  std::vector<std::string> errors;
  Command command = shell("echo started >&2; cat; echo done >&2").output(Output::Lines);
  command.stream_stdin = true;
  command.stream_stdout = true;
  command.on_line = [&](const std::string& line) { errors.push_back(line); };
  Child child = Child::spawn(command);

  std::string sent(8 * 1024 * 1024, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size(); at += 1000003)
      EXPECT_TRUE(child.write_input(sent.data() + at, std::min<size_t>(1000003, sent.size() - at)));
    child.close_input();
  });
  std::string received(sent.size() + 10, '\0');
  const size_t got = child.read_output(received.data(), received.size());
  writer.join();
  received.resize(got);
  EXPECT_EQ(got, sent.size());
  EXPECT_TRUE(received == sent) << "the bytes came back changed";
  EXPECT_EQ(child.read_output(received.data(), 1), 0u) << "nothing after the end";
  EXPECT_TRUE(child.wait().ok());
  EXPECT_EQ(errors, (std::vector<std::string>{"started", "done"})) << "standard error stays out of the stream";
}

TEST(ProcessChild, StreamedInputToAChildThatStoppedReadingAnswersFalse) {
  Command command = Cmd({"true"}).output(Output::Discard);
  command.stream_stdin = true;
  Child child = Child::spawn(command);
  EXPECT_TRUE(child.wait().ok());
  const std::string block(1 << 20, 'x');
  EXPECT_FALSE(child.write_input(block.data(), block.size()));
  EXPECT_FALSE(child.write_input("y", 1)) << "stays closed";
}

TEST(ProcessChild, StreamingIsForChildrenAlone) {
  Command streamed = Cmd({"cat"}).output(Output::Discard);
  streamed.stream_stdout = true;
  EXPECT_THROW(run(streamed), std::invalid_argument);
  Command both = Cmd({"cat"}).input("x").output(Output::Discard);
  both.stream_stdin = true;
  EXPECT_THROW(Child::spawn(both), std::invalid_argument);
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace bexlo::process
