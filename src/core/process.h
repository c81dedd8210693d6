#pragma once
// Runs external programs from argument vectors, never through a shell.
#include <chrono>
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
  Combined,  // standard output and error captured together, in the order written
  LogFile,   // standard output and error appended to `log_file`
  Lines,     // standard output and error delivered line by line to `on_line`
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it holds no '/'
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> stdin_data;                 // written to the child's standard input, then closed
  std::optional<std::chrono::milliseconds> time_limit;   // the child is killed when it runs longer
  Output output = Output::Combined;
  std::filesystem::path log_file;                        // for Output::LogFile
  std::function<void(const std::string&)> on_line;       // for Output::Lines; line without its newline
  std::map<std::string, std::optional<std::string>> env; // set (value) or removed (nullopt) on top of ours
};

struct Result {
  int exit_code = -1;       // the exit status, or -1 when the child did not exit normally
  int signal = 0;           // the signal that ended the child, 0 when none
  bool timed_out = false;   // killed because it passed its time limit
  bool started = false;     // false when the program could not be started at all
  std::string output;       // captured text (Stdout and Combined modes)
  std::string error;        // "" on success; "exit status N", "timed out after ...", "signal N" or the start error

  bool ok() const { return error.empty(); }
};

// Runs the command to its end (or its time limit) and reports how it ended.
// Never throws for a failing child; throws std::system_error only when the
// machine cannot make pipes or processes at all.
Result run(const Command& command);

// A child that runs alongside the caller; used for long-lived helpers such
// as servers and workers. Output modes Discard, LogFile and Lines only (for
// Lines, a reader thread calls on_line). The child gets its own process
// group so that stopping it also stops what it started.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (SIGKILL) and reaps a child that still runs

  static Child spawn(const Command& command);  // throws std::runtime_error when it cannot start

  int pid() const { return pid_; }
  bool running();                                       // reaps and answers false once it has ended
  // SIGTERM to the group, then SIGKILL after `grace`; returns how it ended.
  Result stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  void kill();                                          // SIGKILL to the group, then reap
  Result wait();                                        // blocks until it ends
  std::optional<Result> wait_for(std::chrono::milliseconds limit);

 private:
  struct State;
  int pid_ = -1;
  State* state_ = nullptr;
};

}  // namespace bexlo::process
