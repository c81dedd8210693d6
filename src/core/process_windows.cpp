// Windows version of process.h: CreateProcessW with a quoted command line,
// no console window, and each child in a job object so that ending it ends
// whatever it started. Built only for Windows.
#ifdef _WIN32
#include <windows.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/command_line.h"
#include "core/log.h"
#include "core/process.h"

namespace bexlo::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::string os_reason(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset(HANDLE handle = nullptr) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Our ends are not inheritable; the child's ends are, and only those are
// handed to it (the handle list below), so children started at the same time
// on other threads never hold each other's pipes open.
void make_pipe(Handle& read, Handle& write, bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &inherit, 0))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreatePipe");
  read.reset(r);
  write.reset(w);
  ::SetHandleInformation(child_reads ? write.get() : read.get(), HANDLE_FLAG_INHERIT, 0);
}

Handle open_inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool equal_names(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment with the command's changes on top; names compare without
// case, as Windows does.
std::vector<std::pair<std::wstring, std::wstring>> child_environment(const Command& command) {
  std::vector<std::pair<std::wstring, std::wstring>> variables;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
      std::wstring text(entry);
      // Entries such as "=C:=C:\\" name the current folder of each drive.
      std::size_t equals = text.find(L'=', 1);
      if (equals == std::wstring::npos) continue;
      variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : command.env) {
    std::wstring wide = widen(name);
    std::erase_if(variables, [&](const auto& entry) { return equal_names(entry.first, wide); });
    if (value) variables.emplace_back(wide, widen(*value));
  }
  return variables;
}

std::wstring environment_block(const std::vector<std::pair<std::wstring, std::wstring>>& variables) {
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block += name;
    block += L'=';
    block += value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

bool has_separator(const std::string& name) { return name.find_first_of("/\\") != std::string::npos; }

// Finds argv[0] on the child's PATH (with .exe added when it has no
// extension), relative entries taken from the folder the child starts in.
std::optional<std::wstring> find_program(const Command& command,
                                         const std::vector<std::pair<std::wstring, std::wstring>>& environment) {
  const std::string& name = command.argv[0];
  if (name.empty()) return std::nullopt;
  std::filesystem::path program = std::filesystem::path(widen(name));
  auto usable = [](const std::filesystem::path& candidate) {
    DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  auto with_extension = [&](std::filesystem::path candidate) -> std::optional<std::wstring> {
    if (command.working_dir && candidate.is_relative()) candidate = *command.working_dir / candidate;
    if (usable(candidate)) return candidate.wstring();
    if (!candidate.has_extension()) {
      candidate += L".exe";
      if (usable(candidate)) return candidate.wstring();
    }
    return std::nullopt;
  };
  if (has_separator(name)) return with_extension(program);
  std::wstring path;
  for (const auto& [variable, value] : environment)
    if (equal_names(variable, L"PATH")) path = value;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = path.find(L';', begin);
    std::wstring dir = path.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    if (!dir.empty())
      if (auto found = with_extension(std::filesystem::path(dir) / program)) return found;
    if (end == std::wstring::npos) break;
    begin = end + 1;
  }
  return std::nullopt;
}

std::string describe_limit(milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

void describe_exit(Result& result, DWORD code, bool timed_out, milliseconds limit) {
  result.started = true;
  result.timed_out = timed_out;
  result.exit_code = timed_out ? -1 : static_cast<int>(code);
  if (timed_out)
    result.error = "timed out after " + describe_limit(limit);
  else if (result.exit_code != 0)
    result.error = "exit status " + std::to_string(result.exit_code);
}

struct Started {
  Handle process;
  Handle job;
  Handle output_read;  // Stdout, Stderr, Combined and Lines
  Handle input_write;  // stdin_data
  DWORD id = 0;
};

// Starts the child without a window, suspended until it is in its job.
// Returns the start error ("" on success).
std::string start(const Command& command, Started& started) {
  if (command.argv.empty()) return "empty command";
  auto environment = child_environment(command);
  auto program = find_program(command, environment);
  if (!program) return command.argv[0] + ": program not found";

  Handle null_in = open_inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  Handle null_out = open_inheritable(L"NUL", GENERIC_WRITE, OPEN_EXISTING);
  Handle input_read;
  Handle output_write;
  Handle log;
  HANDLE child_in = null_in.get();
  HANDLE child_out = null_out.get();
  HANDLE child_err = null_out.get();
  if (command.stdin_data) {
    make_pipe(input_read, started.input_write, true);
    child_in = input_read.get();
  }
  switch (command.output) {
    case Output::Discard:
      break;
    case Output::LogFile: {
      log = open_inheritable(command.log_file.wstring(), FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
      if (!log) return "open " + command.log_file.string() + ": " + os_reason(::GetLastError());
      child_out = child_err = log.get();
      break;
    }
    case Output::Stdout:
    case Output::Stderr:
    case Output::Combined:
    case Output::Lines:
      make_pipe(started.output_read, output_write, false);
      if (command.output != Output::Stderr) child_out = output_write.get();
      if (command.output != Output::Stdout) child_err = output_write.get();
      break;
  }

  std::vector<HANDLE> inherited{child_in};
  if (child_out != child_in) inherited.push_back(child_out);
  if (child_err != child_out && child_err != child_in) inherited.push_back(child_err);
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes_memory(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
    return "attributes: " + os_reason(::GetLastError());
  ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = child_in;
  startup.StartupInfo.hStdOutput = child_out;
  startup.StartupInfo.hStdError = child_err;
  startup.lpAttributeList = attributes;

  std::wstring command_line = widen(WindowsCommandLine(command.argv));
  std::wstring block = environment_block(environment);
  std::wstring dir = command.working_dir ? command.working_dir->wstring() : std::wstring();
  PROCESS_INFORMATION info{};
  BOOL ok =
      ::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                       block.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  DWORD error = ::GetLastError();
  ::DeleteProcThreadAttributeList(attributes);
  if (!ok) return narrow(*program) + ": " + os_reason(error);
  started.process.reset(info.hProcess);
  Handle thread(info.hThread);
  started.id = info.dwProcessId;
  started.job.reset(::CreateJobObjectW(nullptr, nullptr));
  if (started.job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(started.job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    if (!::AssignProcessToJobObject(started.job.get(), started.process.get())) started.job.reset();
  }
  ::ResumeThread(thread.get());
  return "";
}

void kill_started(Started& started) {
  if (started.job)
    ::TerminateJobObject(started.job.get(), 1);
  else
    ::TerminateProcess(started.process.get(), 1);
}

// Writes stdin_data on a thread of its own; a child that stops reading
// breaks the pipe and ends the write.
std::thread feed_input(Handle pipe, std::string data) {
  return std::thread([pipe = std::move(pipe), data = std::move(data)]() mutable {
    std::size_t sent = 0;
    while (sent < data.size()) {
      DWORD wrote = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - sent, 64 * 1024));
      if (!::WriteFile(pipe.get(), data.data() + sent, chunk, &wrote, nullptr) || wrote == 0) break;
      sent += wrote;
    }
  });
}

// Reads what is in the pipe now without blocking; false once it is broken
// (every writer has closed it).
bool drain(HANDLE pipe, std::string& into) {
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    std::size_t old_size = into.size();
    into.resize(old_size + available);
    DWORD got = 0;
    if (!::ReadFile(pipe, into.data() + old_size, available, &got, nullptr)) {
      into.resize(old_size);
      return false;
    }
    into.resize(old_size + got);
  }
}

class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& on_line) : on_line_(on_line) {}
  void add(std::string& text) {
    pending_ += text;
    text.clear();
    std::size_t newline;
    while ((newline = pending_.find('\n')) != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (on_line_) on_line_(line);
    }
    // A line without end (a progress meter, say) arrives in bounded pieces.
    while (pending_.size() > kMaxLineBytes) {
      std::string piece = pending_.substr(0, kMaxLineBytes);
      pending_.erase(0, kMaxLineBytes);
      if (on_line_) on_line_(piece);
    }
  }
  void finish() {
    if (!pending_.empty() && on_line_) on_line_(std::exchange(pending_, {}));
  }

 private:
  const std::function<void(const std::string&)>& on_line_;
  std::string pending_;
};

// Collects output until the child has ended (and its pipe is empty), the
// deadline passes or `cancelled` answers true; calls `chunk` with each piece
// read. True when the child must be killed.
template <typename OnChunk>
bool watch(Started& started, std::optional<Clock::time_point> deadline, OnChunk&& chunk,
           const std::function<bool()>& cancelled) {
  std::string piece;
  bool pipe_open = static_cast<bool>(started.output_read);
  while (true) {
    if (pipe_open) {
      pipe_open = drain(started.output_read.get(), piece);
      if (!piece.empty()) chunk(piece);
    }
    if (cancelled && cancelled()) return true;
    DWORD wait = 10;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return true;
      if (!pipe_open) wait = static_cast<DWORD>(std::min<long long>(left, 1000));
    } else if (!pipe_open) {
      wait = INFINITE;
    }
    if (cancelled && wait > 100) wait = 100;
    if (::WaitForSingleObject(started.process.get(), wait) == WAIT_OBJECT_0) {
      // Output written before the exit is in the pipe already; what
      // background programs write later is not waited for.
      if (pipe_open) {
        drain(started.output_read.get(), piece);
        if (!piece.empty()) chunk(piece);
      }
      return false;
    }
  }
}

}  // namespace

Result run(const Command& command) {
  if (command.stream_stdin || command.stream_stdout)
    throw std::invalid_argument("run: streamed standard input and output need Child");
  Result result;
  Started started;
  result.error = start(command, started);
  if (!result.error.empty()) return result;
  std::thread input;
  if (started.input_write) input = feed_input(std::move(started.input_write), *command.stdin_data);
  auto begin = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (command.time_limit) deadline = begin + *command.time_limit;
  LineSplitter splitter(command.on_line);
  bool timed_out = false;
  bool cancelled = false;
  std::function<bool()> cancel_check;
  if (command.cancelled) cancel_check = [&] { return cancelled = command.cancelled(); };
  try {
    timed_out = watch(
        started, deadline,
        [&](std::string& piece) {
          if (command.output == Output::Lines)
            splitter.add(piece);
          else {
            result.output += piece;
            piece.clear();
            // Only the tail is kept; cut in batches so copying stays linear.
            if (result.output.size() > 2 * command.output_limit + 64 * 1024) {
              result.output_dropped += result.output.size() - command.output_limit;
              result.output.erase(0, result.output.size() - command.output_limit);
            }
          }
        },
        cancel_check);
    if (command.output != Output::Lines && result.output.size() > command.output_limit) {
      result.output_dropped += result.output.size() - command.output_limit;
      result.output.erase(0, result.output.size() - command.output_limit);
    }
    if (result.output_dropped > 0 && command.output != Output::Stdout)
      result.output = "[" + std::to_string(result.output_dropped) + " bytes of earlier output dropped]\n" + result.output;
    if (command.output == Output::Lines) splitter.finish();
  } catch (...) {
    kill_started(started);
    ::WaitForSingleObject(started.process.get(), INFINITE);
    started.output_read.reset();
    if (input.joinable()) input.join();
    throw;
  }
  if (timed_out) {
    kill_started(started);
    ::WaitForSingleObject(started.process.get(), INFINITE);
  }
  DWORD code = 0;
  ::GetExitCodeProcess(started.process.get(), &code);
  // Our read end goes first, so a writer still blocked on a full pipe ends.
  started.output_read.reset();
  if (input.joinable()) {
    kill_started(started);
    input.join();
  }
  describe_exit(result, code, timed_out && !cancelled, command.time_limit.value_or(milliseconds(0)));
  if (cancelled) {
    result.cancelled = true;
    result.error = "cancelled";
  }
  return result;
}

struct Child::State {
  Started started;
  std::optional<Clock::time_point> deadline;
  milliseconds limit{0};
  std::thread reader;
  std::thread input;
  std::optional<Result> result;

  Result finish(bool timed_out) {
    if (reader.joinable()) reader.join();
    if (input.joinable()) input.join();
    DWORD code = 0;
    ::GetExitCodeProcess(started.process.get(), &code);
    Result ended;
    describe_exit(ended, code, timed_out, limit);
    return ended;
  }
};

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), state_(std::exchange(other.state_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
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

Child Child::spawn(const Command& command) {
  if (command.output == Output::Stdout || command.output == Output::Combined || command.output == Output::Stderr)
    throw std::invalid_argument("Child: capturing output modes need run()");
  if (command.stream_stdin || command.stream_stdout)
    throw std::invalid_argument("Child: streamed standard input and output are not available on Windows");
  auto state = std::make_unique<State>();
  std::string error = start(command, state->started);
  if (!error.empty()) throw std::runtime_error(error);
  if (command.time_limit) {
    state->limit = *command.time_limit;
    state->deadline = Clock::now() + *command.time_limit;
  }
  if (state->started.input_write) state->input = feed_input(std::move(state->started.input_write), *command.stdin_data);
  if (state->started.output_read) {
    HANDLE pipe = state->started.output_read.get();
    HANDLE process = state->started.process.get();
    state->reader = std::thread([pipe, process, on_line = command.on_line] {
      LineSplitter splitter(on_line);
      std::string piece;
      try {
        while (true) {
          bool open = drain(pipe, piece);
          if (!piece.empty()) splitter.add(piece);
          if (!open) break;
          if (::WaitForSingleObject(process, 10) == WAIT_OBJECT_0) {
            drain(pipe, piece);
            if (!piece.empty()) splitter.add(piece);
            break;
          }
        }
        splitter.finish();
      } catch (const std::exception& error) {
        log::warn("process: line handler failed: {}", error.what());
      }
    });
  }
  Child child;
  child.pid_ = static_cast<int>(state->started.id);
  child.state_ = state.release();
  return child;
}

std::optional<Result> Child::wait_for(milliseconds limit) {
  if (!state_) {
    Result none;
    none.error = "no child process";
    return none;
  }
  if (state_->result) return state_->result;
  auto until = Clock::now() + limit;
  bool timed_out = false;
  if (state_->deadline && *state_->deadline < until) {
    until = *state_->deadline;
    timed_out = true;
  }
  auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  DWORD wait = left > 0 ? static_cast<DWORD>(left) : 0;
  if (::WaitForSingleObject(state_->started.process.get(), wait) == WAIT_OBJECT_0)
    timed_out = false;
  else if (!timed_out)
    return std::nullopt;
  else {
    kill_started(state_->started);
    ::WaitForSingleObject(state_->started.process.get(), INFINITE);
  }
  state_->result = state_->finish(timed_out);
  return state_->result;
}

Result Child::wait() {
  while (true)
    if (auto result = wait_for(milliseconds(60'000))) return *result;
}

bool Child::running() { return !wait_for(milliseconds(0)); }

// Windowless programs get no close message that they could answer, so
// stopping ends the job (the child and what it started) at once.
Result Child::stop(milliseconds) {
  kill();
  return state_ ? *state_->result : *wait_for(milliseconds(0));
}

void Child::kill() {
  if (!state_ || state_->result) return;
  kill_started(state_->started);
  ::WaitForSingleObject(state_->started.process.get(), INFINITE);
  state_->result = state_->finish(false);
}

bool Child::write_input(const void*, std::size_t) { return false; }
void Child::close_input() {}
std::size_t Child::read_output(void*, std::size_t) { return 0; }

}  // namespace bexlo::process
#endif  // _WIN32
