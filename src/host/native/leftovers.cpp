/*
 * Tracks child processes on disk and starts them on one long-lived thread. A child is identified
 * by its pid together with its start time and resolved program path; add() writes these down and
 * end_leftovers() compares them with /proc before it kills. One lock covers writing, removing and
 * sweeping records, so an add() during a sweep waits and its record is not swept away.
 * SpawningThread has a lock of its own and passes work from run() to loop() through a queue, while
 * end_with_parent() only rewrites a command before it is started.
 */
#include "host/native/leftovers.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/files.h"

namespace bexlo::native {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr auto kGoneLimit = std::chrono::seconds(10);
constexpr auto kGonePause = std::chrono::milliseconds(20);

std::string read_all(const fs::path& path) { return files::try_read_file(path).value_or(""); }

// The program's path as /proc/<pid>/exe will show it: links resolved, and a
// bare name looked up on PATH as the child's start does.
std::string resolved_program(const std::string& program) {
  std::error_code ec;
  fs::path path = program;
  if (program.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    std::stringstream folders(search ? search : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
      // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
      const fs::path candidate = fs::path(folder.empty() ? "." : folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
    }
  }
  // A path that cannot be resolved is kept as it was given, with no error to the caller.
  const fs::path real = fs::canonical(path, ec);
  return ec ? path.string() : real.string();
}

std::string running_program(int pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.string();
}

// Gone, or ended and waiting for its new parent to reap it.
bool process_ended(int pid) { return process_start_time(pid).empty(); }

}  // namespace

std::string process_start_time(int pid) {
  if (pid <= 0) return "";
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  // "pid (name) state ppid ..." where the name may hold spaces and brackets.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  // Splitting starts after the last bracket, so for "7 (a) b) S 1" the first field read is "S",
  // whatever the name holds.
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> after_name;
  while (fields >> field) after_name.push_back(field);
  // Fields 3 (state) onwards; the start time is field 22.
  if (after_name.size() < 20 || after_name[0] == "Z" || after_name[0] == "X") return "";
  // Field 3 sits at index 0, so field 22 is at 22 - 3 = 19, hence the check for at least 20
  // entries.
  return after_name[19];
}

ChildRecords::ChildRecords(fs::path folder) : folder_(std::move(folder)) {}

void ChildRecords::add(int pid, const std::string& program) {
  const std::string started = process_start_time(pid);
  if (started.empty()) return;  // already ended: nothing to leave behind
  std::lock_guard hold(lock_);
  std::error_code ec;
  // A failure here is not checked by itself: the record then cannot be opened, and the stream test
  // below logs it.
  fs::create_directories(folder_, ec);
  const fs::path record = folder_ / std::to_string(pid);
  std::ofstream out(record, std::ios::binary | std::ios::trunc);
  out << started << "\n" << resolved_program(program) << "\n";
  if (!out) log::warn("cannot write {}: a kill of this process would leave pid {} running", record.string(), pid);
}

void ChildRecords::remove(int pid) {
  std::lock_guard hold(lock_);
  std::error_code ec;
  fs::remove(folder_ / std::to_string(pid), ec);
}

std::vector<std::string> ChildRecords::end_leftovers() {
  std::lock_guard hold(lock_);
  std::vector<std::string> ended;
  std::vector<int> waiting;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    char* rest = nullptr;
    const long pid = std::strtol(name.c_str(), &rest, 10);
    std::istringstream record(read_all(it->path()));
    std::string started, program;
    std::getline(record, started);
    std::getline(record, program);
    // The whole name must be a number: "12x" leaves "x" in rest and is skipped. Pids 0 and 1 must
    // not pass, since kill(0) reaches our own process group and kill(-1) every process we may
    // signal.
    if (rest == name.c_str() || *rest != '\0' || pid <= 1 || started.empty()) continue;
    const int id = static_cast<int>(pid);
    // The same process only: same start time, same program.
    if (process_start_time(id) != started || running_program(id) != program) continue;
    ::kill(-id, SIGKILL);  // its process group: it leads one of its own
    ::kill(id, SIGKILL);
    ended.push_back(program + " (pid " + std::to_string(id) + ")");
    waiting.push_back(id);
  }
  // One deadline shared by all the children, so three stubborn ones cost about 10 seconds
  // together, not 30.
  const auto deadline = std::chrono::steady_clock::now() + kGoneLimit;
  for (int pid : waiting) {
    while (!process_ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kGonePause);
    if (!process_ended(pid)) log::warn("pid {} left by an earlier run did not end", pid);
  }
  // Paths are gathered before anything is removed, because changing a folder while iterating over
  // it gives unspecified results. Records that matched no running process go too.
  std::vector<fs::path> records;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) records.push_back(it->path());
  for (const auto& record : records) {
    std::error_code ignored;
    fs::remove(record, ignored);
  }
  return ended;
}

SpawningThread::SpawningThread() : thread_([this] { loop(); }) {}

SpawningThread::~SpawningThread() {
  {
    std::lock_guard hold(lock_);
    // Set under the lock, so loop() cannot miss the wake-up between testing its condition and
    // going to sleep.
    ending_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SpawningThread::loop() {
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return ending_ || !queue_.empty(); });
    // Reached with an empty queue only when ending, so work queued earlier still runs first.
    if (queue_.empty()) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    // Released while the work runs, so other threads can queue theirs meanwhile.
    hold.unlock();
    work();
    hold.lock();
  }
}

void SpawningThread::run(const std::function<void()>& work) {
  // Work that calls run() again is executed directly; queued, it would wait for the very thread it
  // occupies.
  if (std::this_thread::get_id() == thread_.get_id()) {
    work();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  {
    std::lock_guard hold(lock_);
    // Capturing by reference holds because run() stays blocked until the promise is fulfilled.
    // Catching everything keeps an exception from leaving loop(), which would terminate the
    // process.
    queue_.push_back([&work, &done] {
      try {
        work();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
  }
  wake_.notify_all();
  finished.get();
}

void end_with_parent(process::Command& command, const char* signal) {
  if (command.argv.empty() || ::access(kSetpriv, X_OK) != 0) return;
  // A program that is not there is left for the start to report as such,
  // rather than as setpriv's exit status.
  if (::access(resolved_program(command.argv.front()).c_str(), X_OK) != 0) return;
  // With "TERM", {"prog", "-x"} becomes {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--", "prog",
  // "-x"}; the "--" keeps setpriv from reading what follows as its own options.
  command.argv.insert(command.argv.begin(), {kSetpriv, "--pdeathsig", signal, "--"});
}

}  // namespace bexlo::native
