#pragma once
// Runs external programs from argument vectors, never through a shell.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bexlo::process {

enum class Output {
  Discard,   // standard output and error go to /dev/null
  Stdout,    // standard output is captured, standard error discarded
  Stderr,    // standard error is captured, standard output discarded (programs that log there)
  Combined,  // standard output and error captured together, in the order written
  LogFile,   // standard output and error appended to `log_file`
  Lines,     // standard output and error delivered line by line to `on_line`
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on the child's PATH when it holds no '/'
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_data;                // written to the child's standard input, then closed;
                                                        // without it the child reads /dev/null
  std::optional<std::chrono::milliseconds> time_limit;  // the child is killed when it runs longer
  Output output = Output::Combined;
  std::filesystem::path log_file;                         // for Output::LogFile
  std::function<void(const std::string&)> on_line;        // for Output::Lines; line without its newline
                                                          // (the last one even when unterminated)
  std::map<std::string, std::optional<std::string>> env;  // set (value) or removed (nullopt) on top of ours
  // Child only, for programs that carry bulk data through their standard
  // streams (raw video frames, say): the caller writes the child's standard
  // input with Child::write_input and ends it with close_input, and reads its
  // standard output with Child::read_output. With stream_stdout, `output`
  // (Discard, LogFile or Lines) takes standard error alone.
  bool stream_stdin = false;  // excludes stdin_data
  bool stream_stdout = false;
  // run() only: asked at least every 100 ms while the child runs; once it
  // answers true the child (and its group) is killed, so a caller that gives
  // up (a window closed during start-up) is not held by a long command.
  std::function<bool()> cancelled;
  // Captured output (Stdout, Stderr, Combined) keeps only its last
  // output_limit bytes: a program that loops printing warnings must not fill
  // our memory. See Result::output_dropped.
  std::size_t output_limit = kDefaultOutputLimit;
  // The child's data memory (heap and private writable mappings,
  // RLIMIT_DATA), set in the child before the program starts; allocations
  // past it fail in the child, which then ends with its own error. nullopt or
  // 0: no limit of ours (the child inherits the caller's). Not the address
  // space: runtimes that reserve large ranges up front would fail at once.
  std::optional<std::uint64_t> memory_limit;
  // LogFile: a file that has reached this size when the child starts is
  // moved to "<log_file>.1" (replacing an older one) and started afresh.
  // 0: never moved.
  std::uint64_t log_file_limit = kDefaultLogFileLimit;

  static constexpr std::size_t kDefaultOutputLimit = 1024 * 1024;
  static constexpr std::uint64_t kDefaultLogFileLimit = 20ull * 1024 * 1024;
};

// Lines longer than this (a progress meter redrawn with '\r' for hours, or a
// program writing no line ends at all) are delivered in pieces of this size.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

struct Result {
  int exit_code = -1;      // the exit status, or -1 when the child did not exit normally
  int signal = 0;          // the signal that ended the child, 0 when none
  bool timed_out = false;  // killed because it passed its time limit
  bool cancelled = false;  // killed because Command::cancelled answered true
  bool started = false;    // false when the program could not be started at all
  std::string output;      // captured text (Stdout, Stderr and Combined modes); when earlier output
                           // was dropped, Stderr and Combined start with a line saying how much
  std::size_t output_dropped = 0;  // bytes of earlier output not kept (Command::output_limit)
  std::string error;       // "" on success; "exit status N", "timed out after ...", "signal N", "cancelled"
                           // or the start error

  bool ok() const { return error.empty(); }
};

// Runs the command to its end (or its time limit) and reports how it ended.
// Never throws for a failing child; throws std::system_error only when the
// machine cannot make pipes or processes at all. Safe to call from several
// threads at once. on_line runs on the calling thread; if it throws, the
// child is killed and reaped and the exception passes on.
// The call returns when the child itself has ended: output that background
// processes it left behind write afterwards is not collected.
Result run(const Command& command);

// A child that runs alongside the caller; used for long-lived helpers such
// as servers and workers. Output modes Discard, LogFile and Lines only (for
// Lines, a reader thread calls on_line; an exception from on_line is logged
// and dropped). stdin_data is sent by the same thread. A time_limit counts
// from spawn and is enforced by running(), wait() and wait_for(), which kill
// the child once it has passed. The child gets its own process group so that
// stopping it also stops what it started. One Child is used by one thread.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (SIGKILL) and reaps a child that still runs

  // Throws std::runtime_error (the start error) when it cannot start, and
  // std::invalid_argument for the capturing modes Stdout and Combined.
  static Child spawn(const Command& command);

  int pid() const { return pid_; }  // -1 for an empty or moved-from Child
  bool running();                   // reaps and answers false once it has ended
  // SIGTERM to the group, then SIGKILL after `grace` to whatever of the
  // group is left; returns how the child ended.
  Result stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void kill();  // SIGKILL to the group, then reap
  // Both join the reader thread before returning a result, so every line
  // has been delivered by then. Once ended, they keep returning that result.
  Result wait();                                                    // blocks until it ends
  std::optional<Result> wait_for(std::chrono::milliseconds limit);  // nullopt while it still runs

  // With stream_stdin: writes all of `size` bytes, blocking while the pipe is
  // full; false once the child no longer reads (it closed its input or ended).
  bool write_input(const void* data, std::size_t size);
  // Ends the child's input (end of file there); later writes answer false.
  void close_input();
  // With stream_stdout: reads until `size` bytes have come or the output has
  // ended; returns how many came (fewer only at the end).
  std::size_t read_output(void* data, std::size_t size);

 private:
  struct State;  // defined in process.cpp
  int pid_ = -1;
  State* state_ = nullptr;
};

}  // namespace bexlo::process
