/*
 * Lets a Host run real processes without a real engine, real waiting or a remote server.
 * HostFixture hands its clock and the recorder's runner to the options; a command run that way is
 * noted, shortened in time and passed to process::run, which finds the scripts of FakePrograms
 * through PATH. Those scripts append to calls.log, from which calls() rebuilds what was run. PATH
 * and FAKE_DIR belong to the whole process, so the newest FakePrograms decides for every host.
 */
#include "host_testing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "net/router.h"

namespace bexlo::host::testing {

namespace {

// Programs of the machine that a test must never meet by accident: the
// engines and compose programs the host looks for on PATH.
bool hidden_from_fakes(const std::string& name) {
  static const char* const hidden[] = {"docker", "podman", "docker-compose", "podman-compose", "wsl", "wsl.exe"};
  return std::find(std::begin(hidden), std::end(hidden), name) != std::end(hidden);
}

}  // namespace

FakePrograms::FakePrograms() : dir_("bexlo-fakes") {
  std::filesystem::create_directories(bin_dir());
  std::filesystem::create_directories(state_dir());
  const char* path = std::getenv("PATH");
  // Copied at once, since setenv below may invalidate the pointer, and a string cannot be built
  // from null.
  old_path_ = path ? path : "";
  // The system's programs (sh, cat, ...) through links, without the engines
  // and compose programs a developer machine may have installed.
  const auto system_bin = dir_.path() / "system";
  std::filesystem::create_directories(system_bin);
  for (const char* folder : {"/usr/bin", "/bin"}) {
    std::error_code error;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const auto name = entry.path().filename().string();
      if (hidden_from_fakes(name)) continue;
      std::filesystem::create_symlink(entry.path(), system_bin / name, error);  // a duplicate keeps the first
    }
  }
  ::setenv("PATH", (bin_dir().string() + ":" + system_bin.string()).c_str(), 1);
  ::setenv("FAKE_DIR", state_dir().c_str(), 1);
}

FakePrograms::~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }

// Adding a name again replaces its script, while the log keeps the earlier calls. The name is put
// inside single quotes, so it must not contain one.
void FakePrograms::add(const std::string& name, const std::string& body) {
  auto file = bin_dir() / name;
  std::ofstream out(file);
  // Fields are separated by a unit separator, records by a line feed.
  out << "#!/bin/sh\n"
      << "printf '%s\\037%s\\037%s\\037%s\\037%s\\n' '" << name
      << "' \"$*\" \"$(pwd)\" \"${PODMAN_COMPOSE_PROVIDER-}\" \"${NETAVARK_FW-}\" >> \"$FAKE_DIR/calls.log\"\n"
      << body << "\n";
  // Flushes the script to disk before anything can run it.
  out.close();
  ::chmod(file.c_str(), 0755);
}

std::vector<Call> FakePrograms::calls() const {
  std::vector<Call> calls;
  // Before the first call there is no log; reading then fails at once and the list stays empty.
  std::ifstream in(state_dir() / "calls.log");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    std::string field;
    while (std::getline(parts, field, '\037')) fields.push_back(field);
    // getline yields no field after a final separator, so a record with an empty NETAVARK_FW gives
    // only four. Resizing adds the empty fifth, which keeps the indexes below in range.
    fields.resize(5);
    calls.push_back({fields[0], fields[1], fields[2], fields[3], fields[4]});
  }
  return calls;
}

std::vector<Call> FakePrograms::calls_starting(const std::string& prefix) const {
  std::vector<Call> matching;
  for (auto& call : calls())
    if (call.line().rfind(prefix, 0) == 0) matching.push_back(call);
  return matching;
}

std::chrono::steady_clock::time_point FakeClock::now() {
  std::lock_guard lock(lock_);
  return now_;
}

void FakeClock::sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(lock_);
  now_ += duration;
  sleeps_.push_back(duration);
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(lock_);
  return sleeps_;
}

CommandRunner RecordingRunner::runner() {
  // Captures the recorder by pointer, so the recorder must outlive the runner and any host that
  // holds it.
  return [this](const process::Command& command) {
    std::string line;
    for (const auto& arg : command.argv) line += (line.empty() ? "" : " ") + arg;
    {
      // Released before the hook and the process run, so a hook may call limit_of without a
      // deadlock.
      std::lock_guard lock(lock_);
      seen_.emplace_back(line, command.time_limit);
    }
    if (before_run) before_run(line);
    auto shortened = command;
    // With a cap of 300ms, 5s becomes 300ms and 200ms stays; a command without a limit gets none.
    if (shortened.time_limit && *shortened.time_limit > cap_) shortened.time_limit = cap_;
    return process::run(shortened);
  };
}

std::optional<std::chrono::milliseconds> RecordingRunner::limit_of(const std::string& prefix) const {
  std::lock_guard lock(lock_);
  // The first match decides, even if that command had no limit.
  for (const auto& [line, limit] : seen_)
    if (line.rfind(prefix, 0) == 0) return limit;
  return std::nullopt;
}

LocalServer::LocalServer(Answer answer) {
  net::Router router;
  router.get("/{path...}", [this, answer](net::Request& request) {
    int number = ++requests_;
    auto [status, body] = answer(number, std::string(request.target()));
    return net::text_response(static_cast<net::http::status>(status), body, "application/octet-stream");
  });
  net::ServerOptions options;
  server_ = std::make_unique<net::Server>(loop_, std::move(router), options);
  // Started last, once the server is set up on the loop.
  thread_ = std::thread([this] { loop_.run(); });
}

LocalServer::~LocalServer() {
  server_->stop();
  // Makes run() return; without it the join could wait forever.
  loop_.stop();
  thread_.join();
}

void QueuedPage::dispatch(std::function<void()> action) {
  std::lock_guard lock(lock_);
  queued_.push_back(std::move(action));
}

void QueuedPage::run_queued() {
  std::deque<std::function<void()>> actions;
  {
    std::lock_guard lock(lock_);
    // Taken out under the lock but run without it, so an action may dispatch another one, which
    // then waits for the next call.
    actions.swap(queued_);
  }
  for (auto& action : actions) action();
}

HostFixture::HostFixture(std::chrono::milliseconds cap) : recorder(cap) {
  options.local_app_data = data.path();
  options.data_folder_name = "Bexlo";
  // The options point into this fixture, so it must outlive the hosts it makes.
  options.clock = &clock;
  options.run = recorder.runner();
  options.offline_archive = data.path() / "offline-images.tar";
  options.required_images = {"registry.test/redis@sha256:aaa", "registry.test/orchestrator@sha256:bbb",
                             "registry.test/base@sha256:ccc"};
}

std::unique_ptr<Host> HostFixture::make(const std::filesystem::path& tree) {
  // Changing a copy keeps the tree of one host out of the next; without an argument, the tree set
  // in options stays.
  auto copy = options;
  if (!tree.empty()) copy.tree = directory_tree(tree);
  return std::make_unique<Host>(copy);
}

}  // namespace bexlo::host::testing
