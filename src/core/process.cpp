#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"

extern char** environ;

namespace bexlo::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kChunk = 64 * 1024;

std::string os_reason(int error) { return std::generic_category().message(error); }

[[noreturn]] void throw_os(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Keeps our descriptors clear of 0, 1 and 2: a process started with those
// closed would otherwise get a pipe end there, and the child's dup2 steps
// would trample each other.
Fd above_std(int fd) {
  if (fd >= 3) return Fd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0) throw_os(error, "fcntl");
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_os(errno, "pipe2");
  Pipe pipe;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  if (pipe.read.get() < 3) pipe.read = above_std(pipe.read.release());
  if (pipe.write.get() < 3) pipe.write = above_std(pipe.write.release());
  return pipe;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_os(errno, "fcntl");
}

// Where execvp would look when PATH is unset.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

std::string child_path_variable(const Command& command) {
  if (auto it = command.env.find("PATH"); it != command.env.end()) return it->second ? *it->second : kDefaultPath;
  const char* ours = ::getenv("PATH");
  return ours ? ours : kDefaultPath;
}

// Resolves argv[0] the way execvp would, but against the child's PATH and
// working folder. Returns the path to exec, or the errno explaining why
// there is none.
std::pair<std::string, int> find_program(const Command& command) {
  const std::string& name = command.argv[0];
  if (name.empty()) return {"", ENOENT};
  if (name.find('/') != std::string::npos) return {name, 0};

  int error = ENOENT;
  const std::string path = child_path_variable(command);
  size_t begin = 0;
  while (true) {
    size_t end = path.find(':', begin);
    std::string dir = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    // Relative entries are relative to the folder the child starts in.
    std::filesystem::path probe = candidate;
    if (command.working_dir && probe.is_relative()) probe = *command.working_dir / probe;
    struct stat info {};
    if (::stat(probe.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::faccessat(AT_FDCWD, probe.c_str(), X_OK, AT_EACCESS) == 0) return {candidate, 0};
      error = EACCES;
    }
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return {"", error};
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    std::string key(text.substr(0, text.find('=')));
    if (!command.env.contains(key)) entries.emplace_back(text);
  }
  for (const auto& [key, value] : command.env)
    if (value) entries.push_back(key + "=" + *value);
  return entries;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The steps that set up a child's descriptors and folder. They are kept
// both as posix_spawn actions and as a plain list, which a forked child
// (needed for a memory limit, which posix_spawn cannot set) replays itself.
class FileActions {
 public:
  struct Step {
    enum Kind { Dup2, Open, Chdir, CloseFrom } kind;
    int fd = -1;  // Dup2: from; Open: target; CloseFrom: first
    int to = -1;  // Dup2
    const char* path = nullptr;
    int flags = 0;
  };

  FileActions() {
    if (int e = ::posix_spawn_file_actions_init(&actions_)) throw_os(e, "posix_spawn_file_actions_init");
  }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  void dup2(int from, int to) {
    check(::posix_spawn_file_actions_adddup2(&actions_, from, to));
    steps_.push_back({Step::Dup2, from, to, nullptr, 0});
  }
  // `path` must outlive the spawn.
  void open(int fd, const char* path, int flags) {
    check(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
    steps_.push_back({Step::Open, fd, -1, path, flags});
  }
  void chdir(const char* path) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, path));
    steps_.push_back({Step::Chdir, -1, -1, path, 0});
  }
  void close_from(int fd) {
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, fd));
    steps_.push_back({Step::CloseFrom, fd, -1, nullptr, 0});
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  static void check(int error) {
    if (error) throw_os(error, "posix_spawn_file_actions");
  }
  posix_spawn_file_actions_t actions_;
  std::vector<Step> steps_;
};

// Reports errno to the parent through `report` and ends the forked child.
[[noreturn]] void child_fail(int report) {
  int error = errno;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in a forked child of a process with other threads: only
// async-signal-safe calls until execve, and no allocation.
[[noreturn]] void exec_in_child(const FileActions& actions, int report, rlim_t memory_limit,
                                const char* executable, char* const argv[], char* const envp[]) {
  // What posix_spawn does for us otherwise: default dispositions, an empty
  // mask, a process group of its own.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::setpgid(0, 0) != 0) child_fail(report);
  for (const FileActions::Step& step : actions.steps()) {
    switch (step.kind) {
      case FileActions::Step::Dup2:
        if (::dup2(step.fd, step.to) < 0) child_fail(report);
        break;
      case FileActions::Step::Open: {
        int fd = ::open(step.path, step.flags);
        if (fd < 0) child_fail(report);
        if (fd != step.fd) {
          if (::dup2(fd, step.fd) < 0) child_fail(report);
          ::close(fd);
        }
        break;
      }
      case FileActions::Step::Chdir:
        if (::chdir(step.path) != 0) child_fail(report);
        break;
      case FileActions::Step::CloseFrom:
        // Everything from there on except the report pipe (close-on-exec).
        if ((report > step.fd && ::syscall(SYS_close_range, step.fd, report - 1, 0) != 0) ||
            ::syscall(SYS_close_range, std::max(step.fd, report + 1), ~0U, 0) != 0) {
          // Kernels before 5.9: one by one, as far as the descriptor limit goes.
          const long last = ::sysconf(_SC_OPEN_MAX);
          for (long fd = step.fd; fd < (last > 0 ? last : 1024); ++fd)
            if (fd != report) ::close(static_cast<int>(fd));
        }
        break;
    }
  }
  // Never above a hard limit set before us, which we could not raise.
  rlimit limit{};
  if (::getrlimit(RLIMIT_DATA, &limit) != 0) child_fail(report);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < memory_limit) memory_limit = limit.rlim_max;
  limit.rlim_cur = limit.rlim_max = memory_limit;
  if (::setrlimit(RLIMIT_DATA, &limit) != 0) child_fail(report);
  ::execve(executable, argv, envp);
  child_fail(report);
}

// posix_spawn's work by hand, with the memory limit set before the program
// starts. Returns 0 and the pid, or the errno of the step in the child that
// failed (a limit too small for the program to load gives ENOMEM here);
// throws when no process can be made.
int fork_and_exec(pid_t& pid, const std::string& executable, const FileActions& actions, std::uint64_t memory_limit,
                  char* const argv[], char* const envp[]) {
  Pipe report = make_pipe();
  pid_t child = ::fork();
  if (child < 0) throw_os(errno, "cannot start " + std::string(argv[0]));  // as posix_spawn's EAGAIN and ENOMEM
  if (child == 0)
    exec_in_child(actions, report.write.get(), static_cast<rlim_t>(memory_limit), executable.c_str(), argv, envp);
  report.write.reset();
  int error = 0;
  ssize_t n;
  while ((n = ::read(report.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error != 0 ? error : ENOEXEC;
  }
  pid = child;
  return 0;
}

// Moves a log that has reached `limit` to "<path>.1", so that restarts do
// not grow one file without end.
void rotate_log(const std::filesystem::path& path, std::uint64_t limit) {
  if (limit == 0) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size < limit) return;
  std::filesystem::path older = path;
  older += ".1";
  std::filesystem::rename(path, older, ec);
  if (ec) log::warn("cannot move the full log {} aside: {}", path.string(), ec.message());
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int e = ::posix_spawnattr_init(&attr_)) throw_os(e, "posix_spawnattr_init");
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // Own process group; default dispositions and an empty mask, whatever
    // the calling thread blocks or ignores (SIGPIPE, typically).
    int error =
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (!error) error = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (!error) error = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (!error) error = ::posix_spawnattr_setsigdefault(&attr_, &all);
    if (error) {
      ::posix_spawnattr_destroy(&attr_);
      throw_os(error, "posix_spawnattr");
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

struct Started {
  pid_t pid = -1;
  Fd stdin_write;  // set when there is stdin data to send
  Fd output_read;  // set for Stdout, Stderr, Combined and Lines
  Fd stream_in;    // stream_stdin: the caller's end, blocking
  Fd stream_out;   // stream_stdout: the caller's end, blocking
};

// Starts the child. Returns "" on success or the reason it could not start.
std::string start(const Command& command, Started& started) {
  if (command.argv.empty()) return "cannot start an empty command";
  const std::string& program = command.argv[0];
  auto cannot = [&](const std::string& why) { return "cannot start " + program + ": " + why; };

  if (command.working_dir) {
    struct stat info {};
    if (::stat(command.working_dir->c_str(), &info) != 0)
      return cannot("working folder " + command.working_dir->string() + ": " + os_reason(errno));
    if (!S_ISDIR(info.st_mode))
      return cannot("working folder " + command.working_dir->string() + ": " + os_reason(ENOTDIR));
  }
  auto [executable, find_error] = find_program(command);
  if (find_error) return cannot(os_reason(find_error));

  FileActions actions;
  Fd log;
  Pipe input;
  Pipe output;

  Pipe stream_in;
  Pipe stream_out;

  if (command.stdin_data) {
    input = make_pipe();
    actions.dup2(input.read.get(), 0);
  } else if (command.stream_stdin) {
    stream_in = make_pipe();
    actions.dup2(stream_in.read.get(), 0);
  } else {
    actions.open(0, "/dev/null", O_RDONLY);
  }

  // With a streamed standard output, the output mode takes standard error only.
  const bool own_stdout = !command.stream_stdout;
  if (command.stream_stdout) {
    stream_out = make_pipe();
    actions.dup2(stream_out.write.get(), 1);
  }
  switch (command.output) {
    case Output::Discard:
      if (own_stdout) actions.open(1, "/dev/null", O_WRONLY);
      actions.open(2, "/dev/null", O_WRONLY);
      break;
    case Output::Stdout:
      output = make_pipe();
      actions.dup2(output.write.get(), 1);
      actions.open(2, "/dev/null", O_WRONLY);
      break;
    case Output::Stderr:
      output = make_pipe();
      if (own_stdout) actions.open(1, "/dev/null", O_WRONLY);
      actions.dup2(output.write.get(), 2);
      break;
    case Output::Combined:
    case Output::Lines:
      output = make_pipe();
      if (own_stdout) actions.dup2(output.write.get(), 1);
      actions.dup2(output.write.get(), 2);
      break;
    case Output::LogFile: {
      rotate_log(command.log_file, command.log_file_limit);
      int fd = ::open(command.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) return cannot("log file " + command.log_file.string() + ": " + os_reason(errno));
      log = above_std(fd);
      if (own_stdout) actions.dup2(log.get(), 1);
      actions.dup2(log.get(), 2);
      break;
    }
  }
  if (command.working_dir) actions.chdir(command.working_dir->c_str());
  // Our descriptors are all close-on-exec, but other code in the process
  // may open sockets without it; the child must never hold those.
  actions.close_from(3);

  SpawnAttributes attributes;
  auto argv = c_strings(command.argv);
  std::vector<std::string> environment;
  char** envp = environ;
  std::vector<char*> env_pointers;
  if (!command.env.empty()) {
    environment = child_environment(command);
    env_pointers = c_strings(environment);
    envp = env_pointers.data();
  }

  pid_t pid = -1;
  const std::uint64_t memory_limit = command.memory_limit.value_or(0);
  int error = 0;
  if (memory_limit > 0) {
    error = fork_and_exec(pid, executable, actions, memory_limit, argv.data(), envp);
  } else {
    error = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp);
    if (error == EAGAIN || error == ENOMEM) throw_os(error, "cannot start " + program);
  }
  // glibc reaps a child whose exec failed before returning the error.
  if (error) return cannot(os_reason(error));

  started.pid = pid;
  if (command.stdin_data) {
    set_nonblocking(input.write.get());
    started.stdin_write = std::move(input.write);
  }
  if (output.read) {
    set_nonblocking(output.read.get());
    started.output_read = std::move(output.read);
  }
  started.stream_in = std::move(stream_in.write);
  started.stream_out = std::move(stream_out.read);
  return "";
}

// Writes to a pipe whose reader may be gone, turning SIGPIPE into EPIPE
// without touching the process-wide disposition.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  ::sigpending(&pending);
  bool already_pending = ::sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t written = ::write(fd, data, size);
  int error = errno;
  if (written < 0 && error == EPIPE && !already_pending) {
    timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// Sends the rest of `data` from `offset`; closes `fd` when all is sent or
// the reader has gone.
void pump_stdin(Fd& fd, const std::string& data, size_t& offset) {
  while (fd && offset < data.size()) {
    ssize_t n = write_without_sigpipe(fd.get(), data.data() + offset, std::min(kChunk, data.size() - offset));
    if (n > 0) {
      offset += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      break;  // EPIPE: the child stopped reading, which is its right
    }
  }
  fd.reset();
}

class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& on_line) : on_line_(on_line) {}
  void feed(const char* data, size_t size) {
    pending_.append(data, size);
    size_t start = 0;
    for (size_t newline; (newline = pending_.find('\n', start)) != std::string::npos; start = newline + 1) {
      for (; newline - start > kMaxLineBytes; start += kMaxLineBytes) emit(pending_.substr(start, kMaxLineBytes));
      emit(pending_.substr(start, newline - start));
    }
    for (; pending_.size() - start > kMaxLineBytes; start += kMaxLineBytes) emit(pending_.substr(start, kMaxLineBytes));
    pending_.erase(0, start);
  }
  void finish() {
    if (!pending_.empty()) emit(std::exchange(pending_, {}));
  }

 private:
  void emit(const std::string& line) {
    if (on_line_) on_line_(line);
  }
  const std::function<void(const std::string&)>& on_line_;
  std::string pending_;
};

// Output from the child goes either into a string, of which only the tail
// is kept, or through a splitter.
struct Sink {
  std::string* text = nullptr;
  LineSplitter* lines = nullptr;
  size_t limit = Command::kDefaultOutputLimit;
  size_t dropped = 0;
  void feed(const char* data, size_t size) {
    if (text) {
      text->append(data, size);
      // Cut in batches, so the copying stays linear in what was read.
      if (text->size() > 2 * limit + kChunk) cut_to(limit);
    }
    if (lines) lines->feed(data, size);
  }
  // Keeps the last `keep` bytes, starting at a character's first byte.
  void cut_to(size_t keep) {
    if (text->size() <= keep) return;
    size_t from = text->size() - keep;
    while (from < text->size() && (static_cast<unsigned char>((*text)[from]) & 0xC0) == 0x80) ++from;
    dropped += from;
    text->erase(0, from);
  }
};

enum class ReadState { More, Again, End };

ReadState read_once(Fd& fd, Sink& sink, size_t& total) {
  char buffer[kChunk];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    total += static_cast<size_t>(n);
    sink.feed(buffer, static_cast<size_t>(n));
    return ReadState::More;
  }
  if (n < 0 && errno == EINTR) return ReadState::More;
  if (n < 0 && errno == EAGAIN) return ReadState::Again;
  fd.reset();
  return ReadState::End;
}

// After the child has ended, takes what it left in the pipe. Everything it
// wrote before exiting is already in the pipe's buffer, so reading one
// buffer's worth is enough; a background process it left behind and that
// keeps writing cannot hold us here.
void drain_after_exit(Fd& fd, Sink& sink) {
  if (!fd) return;
  int capacity = ::fcntl(fd.get(), F_GETPIPE_SZ);
  size_t limit = capacity > 0 ? static_cast<size_t>(capacity) : 1024 * 1024;
  size_t total = 0;
  while (fd && total < limit) {
    if (read_once(fd, sink, total) == ReadState::Again) break;
  }
  fd.reset();
}

// Becomes readable when the child ends, which lets one poll() watch pipes
// and the child together. glibc 2.36's <sys/pidfd.h> is unusable from C++
// (no C linkage), hence the raw system call.
Fd open_pidfd(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return fd >= 0 ? above_std(fd) : Fd();
}

// True once the child has ended; it stays a zombie (not reaped) so that its
// pid, and with it the process group id, cannot be reused while we may
// still signal the group.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // ECHILD: nothing left to wait for
  }
  return info.si_pid != 0;
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

void kill_group(pid_t pid, int signal) { ::kill(-pid, signal); }

std::string describe_limit(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

void describe_status(Result& result, int status, bool timed_out, milliseconds limit) {
  result.started = true;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  result.timed_out = timed_out;
  if (timed_out)
    result.error = "timed out after " + describe_limit(limit);
  else if (result.signal != 0)
    result.error = "signal " + std::to_string(result.signal);
  else if (result.exit_code != 0)
    result.error = "exit status " + std::to_string(result.exit_code);
}

int poll_timeout(std::optional<Clock::time_point> deadline, int cap) {
  if (!deadline) return cap;
  auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now()).count();
  if (left < 0) left = 0;
  if (cap >= 0 && left > cap) left = cap;
  return static_cast<int>(left);
}

// Without a pidfd the loop has to look for the child's end now and then.
constexpr int kExitCheckMs = 10;
// How often a command with a cancel question is asked it.
constexpr int kCancelCheckMs = 100;

// Kills and reaps a child if run() leaves early through an exception
// (from on_line, say), so no process or zombie outlives the call.
struct ReapGuard {
  pid_t pid;
  bool armed = true;
  ~ReapGuard() {
    if (!armed) return;
    kill_group(pid, SIGKILL);
    reap(pid);
  }
};

}  // namespace

Result run(const Command& command) {
  if (command.stream_stdin || command.stream_stdout)
    throw std::invalid_argument("streamed standard input or output needs a Child");
  Result result;
  Started child;
  result.error = start(command, child);
  if (!result.error.empty()) return result;
  result.started = true;
  ReapGuard guard{child.pid};

  LineSplitter splitter(command.on_line);
  Sink sink;
  if (command.output == Output::Lines)
    sink.lines = &splitter;
  else
    sink.text = &result.output;
  sink.limit = command.output_limit;

  Fd pidfd = open_pidfd(child.pid);
  std::optional<Clock::time_point> deadline;
  if (command.time_limit) deadline = Clock::now() + *command.time_limit;
  bool timed_out = false;
  bool cancelled = false;
  size_t stdin_offset = 0;
  static const std::string no_input;
  const std::string& input = command.stdin_data ? *command.stdin_data : no_input;

  while (true) {
    pollfd fds[3];
    nfds_t count = 0;
    int stdin_slot = -1, output_slot = -1, pid_slot = -1;
    if (child.stdin_write) {
      stdin_slot = static_cast<int>(count);
      fds[count++] = {child.stdin_write.get(), POLLOUT, 0};
    }
    if (child.output_read) {
      output_slot = static_cast<int>(count);
      fds[count++] = {child.output_read.get(), POLLIN, 0};
    }
    if (pidfd) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    int cap = pidfd ? -1 : kExitCheckMs;
    if (command.cancelled) cap = cap < 0 ? kCancelCheckMs : std::min(cap, kCancelCheckMs);
    int ready = ::poll(fds, count, poll_timeout(deadline, cap));
    if (ready < 0 && errno != EINTR) throw_os(errno, "poll");

    if (ready > 0 && stdin_slot >= 0 && fds[stdin_slot].revents) pump_stdin(child.stdin_write, input, stdin_offset);
    if (ready > 0 && output_slot >= 0 && fds[output_slot].revents) {
      size_t ignored = 0;
      read_once(child.output_read, sink, ignored);
    }
    bool exited = pid_slot >= 0 ? (ready > 0 && fds[pid_slot].revents != 0) : has_exited(child.pid);
    if (exited) break;
    if (deadline && Clock::now() >= *deadline) {
      kill_group(child.pid, SIGKILL);
      timed_out = true;
      deadline.reset();
      child.stdin_write.reset();
    }
    // Sent again at every turn until the child is gone: a child that has not
    // yet made its own process group (the fork path) misses a group signal.
    if (command.cancelled && !timed_out && (cancelled || command.cancelled())) {
      kill_group(child.pid, SIGKILL);
      ::kill(child.pid, SIGKILL);
      cancelled = true;
      deadline.reset();
      child.stdin_write.reset();
    }
  }

  child.stdin_write.reset();
  drain_after_exit(child.output_read, sink);
  guard.armed = false;
  int status = reap(child.pid);
  splitter.finish();
  if (sink.text) {
    sink.cut_to(command.output_limit);
    result.output_dropped = sink.dropped;
    // Diagnostic text says it was cut; data the caller parses (Stdout) stays as it came.
    if (sink.dropped > 0 && command.output != Output::Stdout)
      result.output = "[" + std::to_string(sink.dropped) + " bytes of earlier output dropped]\n" + result.output;
  }
  describe_status(result, status, timed_out, command.time_limit.value_or(milliseconds(0)));
  if (cancelled) {
    result.cancelled = true;
    result.error = "cancelled";
  }
  return result;
}

// ---------------------------------------------------------------------------

struct Child::State {
  std::string program;
  Fd pidfd;
  std::optional<Clock::time_point> deadline;
  milliseconds time_limit{0};
  bool timed_out = false;
  std::optional<Result> result;

  // The helper thread sends stdin data and/or splits output into lines.
  std::thread io;
  Fd wake_write;  // closing it tells the helper thread the child has ended

  Fd stream_in;   // stream_stdin
  Fd stream_out;  // stream_stdout

  // Reaps the child (it must have ended or been sent SIGKILL) and finishes
  // the helper thread.
  Result finish(pid_t pid);
};

namespace {

// The helper thread of a Child: feeds stdin, reads output line by line,
// and ends once the output is closed and stdin sent, or when woken because
// the child has been reaped.
void child_io(Fd wake, Fd input_fd, std::string input, Fd output_fd, std::function<void(const std::string&)> on_line,
              std::string program) {
  auto safe_on_line = [&](const std::string& line) {
    try {
      if (on_line) on_line(line);
    } catch (const std::exception& e) {
      log::warn("output handler for {} failed: {}", program, e.what());
    } catch (...) {
      log::warn("output handler for {} failed", program);
    }
  };
  std::function<void(const std::string&)> handler = safe_on_line;
  LineSplitter splitter(handler);
  Sink sink;
  sink.lines = &splitter;
  size_t offset = 0;

  while (input_fd || output_fd) {
    pollfd fds[3];
    nfds_t count = 0;
    int stdin_slot = -1, output_slot = -1;
    fds[count++] = {wake.get(), POLLIN, 0};
    if (input_fd) {
      stdin_slot = static_cast<int>(count);
      fds[count++] = {input_fd.get(), POLLOUT, 0};
    }
    if (output_fd) {
      output_slot = static_cast<int>(count);
      fds[count++] = {output_fd.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::warn("poll failed for the output of {}: {}", program, os_reason(errno));
      break;
    }
    if (stdin_slot >= 0 && fds[stdin_slot].revents) pump_stdin(input_fd, input, offset);
    if (output_slot >= 0 && fds[output_slot].revents) {
      size_t ignored = 0;
      read_once(output_fd, sink, ignored);
    }
    if (fds[0].revents) break;
  }
  input_fd.reset();
  drain_after_exit(output_fd, sink);
  splitter.finish();
}

}  // namespace

Child Child::spawn(const Command& command) {
  if (command.output == Output::Stdout || command.output == Output::Stderr || command.output == Output::Combined)
    throw std::invalid_argument("a Child cannot capture output; use Discard, LogFile or Lines");
  if (command.stream_stdin && command.stdin_data)
    throw std::invalid_argument("a Child takes either stdin_data or a streamed standard input");

  Started started;
  std::string error = start(command, started);
  if (!error.empty()) throw std::runtime_error(error);

  Child child;
  child.pid_ = started.pid;
  child.state_ = new State;
  State& state = *child.state_;
  state.program = command.argv[0];
  state.pidfd = open_pidfd(started.pid);
  state.stream_in = std::move(started.stream_in);
  state.stream_out = std::move(started.stream_out);
  if (command.time_limit) {
    state.time_limit = *command.time_limit;
    state.deadline = Clock::now() + *command.time_limit;
  }
  if (started.stdin_write || started.output_read) {
    try {
      Pipe wake = make_pipe();
      state.wake_write = std::move(wake.write);
      state.io =
          std::thread(child_io, std::move(wake.read), std::move(started.stdin_write), command.stdin_data.value_or(""),
                      std::move(started.output_read), command.on_line, state.program);
    } catch (...) {
      child.kill();  // the destructor of `child` then has nothing left to do
      throw;
    }
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), state_(std::exchange(other.state_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  if (!state_->result) kill();
  delete state_;
}

namespace {

Result no_child() {
  Result result;
  result.error = "no child process";
  return result;
}

// Waits until the child has ended (true) or `until` has passed (false),
// without reaping it.
bool wait_exit(pid_t pid, const Fd& pidfd, std::optional<Clock::time_point> until) {
  while (true) {
    if (pidfd) {
      pollfd fd{pidfd.get(), POLLIN, 0};
      int ready = ::poll(&fd, 1, poll_timeout(until, -1));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return has_exited(pid);
    } else {
      if (has_exited(pid)) return true;
      std::this_thread::sleep_for(milliseconds(poll_timeout(until, kExitCheckMs)));
    }
    if (until && Clock::now() >= *until) return has_exited(pid);
  }
}

}  // namespace

bool Child::running() {
  if (!state_ || state_->result) return false;
  if (!has_exited(pid_)) {
    if (!state_->deadline || Clock::now() < *state_->deadline) return true;
    kill_group(pid_, SIGKILL);
    state_->timed_out = true;
  }
  state_->result = state_->finish(pid_);
  return false;
}

std::optional<Result> Child::wait_for(milliseconds limit) {
  if (!state_) return no_child();
  if (state_->result) return state_->result;
  auto until = Clock::now() + limit;
  bool limit_first = state_->deadline && *state_->deadline <= until;
  if (!wait_exit(pid_, state_->pidfd, limit_first ? *state_->deadline : until)) {
    if (!limit_first) return std::nullopt;
    kill_group(pid_, SIGKILL);
    state_->timed_out = true;
  }
  state_->result = state_->finish(pid_);
  return state_->result;
}

Result Child::wait() {
  if (!state_) return no_child();
  if (state_->result) return *state_->result;
  if (!wait_exit(pid_, state_->pidfd, state_->deadline)) {
    kill_group(pid_, SIGKILL);
    state_->timed_out = true;
  }
  state_->result = state_->finish(pid_);
  return *state_->result;
}

Result Child::stop(milliseconds grace) {
  if (!state_) return no_child();
  if (state_->result) return *state_->result;
  kill_group(pid_, SIGTERM);
  wait_exit(pid_, state_->pidfd, Clock::now() + grace);
  // Whatever of the group is still there after the grace period, or
  // outlived the child itself, goes now; the zombie keeps the group id ours.
  kill_group(pid_, SIGKILL);
  state_->result = state_->finish(pid_);
  return *state_->result;
}

void Child::kill() {
  if (!state_ || state_->result) return;
  kill_group(pid_, SIGKILL);
  state_->result = state_->finish(pid_);
}

bool Child::write_input(const void* data, std::size_t size) {
  if (!state_ || !state_->stream_in) return false;
  const char* bytes = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = write_without_sigpipe(state_->stream_in.get(), bytes + sent, std::min(kChunk * 16, size - sent));
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      state_->stream_in.reset();  // EPIPE: the child stopped reading
      return false;
    }
  }
  return true;
}

void Child::close_input() {
  if (state_) state_->stream_in.reset();
}

std::size_t Child::read_output(void* data, std::size_t size) {
  if (!state_ || !state_->stream_out) return 0;
  char* bytes = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(state_->stream_out.get(), bytes + got, size - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      state_->stream_out.reset();  // end of the output, or it cannot be read any more
      break;
    }
  }
  return got;
}

Result Child::State::finish(pid_t pid) {
  int status = reap(pid);
  stream_in.reset();
  wake_write.reset();
  if (io.joinable()) io.join();
  pidfd.reset();
  Result ended;
  describe_status(ended, status, timed_out, time_limit);
  return ended;
}

}  // namespace bexlo::process
