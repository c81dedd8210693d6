#pragma once
// Helpers for the host tests: fake engine programs first on PATH, a clock
// that only moves when the host waits, and a tiny local HTTP server.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <deque>

#include "host/core/bridge.h"
#include "host/core/host.h"
#include "net/http.h"
#include "net/server.h"
#include "testkit/temp_dir.h"

namespace bexlo::host::testing {

// One call of a fake program, as it recorded itself.
struct Call {
  std::string program;
  std::string args;  // the arguments joined by single spaces
  std::string cwd;
  std::string provider;  // PODMAN_COMPOSE_PROVIDER as the program saw it
  std::string netavark_fw;
  std::string line() const { return program + " " + args; }
};

// A folder of fake programs. PATH becomes that folder plus links to the
// programs of /usr/bin and /bin without any container engine, compose
// program or wsl (so none installed on the machine takes part) for the life
// of the object. Each program is a shell script that appends one record to the
// call log and then runs the given body, which sees "$@" and $FAKE_DIR (a
// folder for state files).
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();

  void add(const std::string& name, const std::string& body);
  std::vector<Call> calls() const;
  // The calls whose "program args" line starts with `prefix`.
  std::vector<Call> calls_starting(const std::string& prefix) const;
  std::filesystem::path state_dir() const { return dir_.path() / "state"; }
  std::filesystem::path bin_dir() const { return dir_.path() / "bin"; }

 private:
  testkit::TempDir dir_;
  std::string old_path_;
};

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override;
  void sleep(std::chrono::milliseconds duration) override;
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex lock_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// Wraps process::run: remembers each command's time limit and shortens
// limits to `cap` so hanging fakes end quickly.
class RecordingRunner {
 public:
  explicit RecordingRunner(std::chrono::milliseconds cap = std::chrono::hours(24)) : cap_(cap) {}
  CommandRunner runner();
  // The time limit the host asked for on the first command whose argument
  // line starts with `prefix`; nullopt when there was none.
  std::optional<std::chrono::milliseconds> limit_of(const std::string& prefix) const;
  // Called with each command's argument line just before it runs.
  std::function<void(const std::string&)> before_run;

 private:
  std::chrono::milliseconds cap_;
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> seen_;
};

// An HTTP server on 127.0.0.1 with a free port, on a thread of its own;
// `answer` gives the status (and body) for each request, by request number
// from 1.
class LocalServer {
 public:
  using Answer = std::function<std::pair<unsigned, std::string>(int request_number, const std::string& target)>;
  explicit LocalServer(Answer answer);
  ~LocalServer();
  std::uint16_t port() const { return server_->port(); }
  int requests() const { return requests_; }

 private:
  net::asio::io_context loop_;
  std::unique_ptr<net::Server> server_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The window for bridge tests: actions wait in a queue until the test,
// standing in for the window's thread, runs them; evaluate() records
// "eval <script>" and navigate() "navigate <url>".
class QueuedPage final : public Page {
 public:
  void dispatch(std::function<void()> action) override;
  void evaluate(const std::string& script) override { shown.push_back("eval " + script); }
  void navigate(const std::string& url) override { shown.push_back("navigate " + url); }
  void run_queued();
  std::vector<std::string> shown;

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queued_;
};

// A Host over a fresh data folder, the given tree folder and a fake clock.
struct HostFixture {
  testkit::TempDir data{"bexlo-host-data"};
  FakeClock clock;
  RecordingRunner recorder;
  HostOptions options;
  explicit HostFixture(std::chrono::milliseconds cap = std::chrono::hours(24));
  std::unique_ptr<Host> make(const std::filesystem::path& tree = {});
};

}  // namespace bexlo::host::testing
