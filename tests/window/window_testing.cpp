/*
 * Gives window tests a private X display, a way to script a window from outside its own thread,
 * and doubles for the runtime and web page behind it. Driver::run() keeps the window's loop on the
 * calling thread and the steps on a second one; a step posts work with dispatch() and blocks on a
 * future until the loop has answered. ScriptedRuntime parks held calls on one condition variable
 * until the test releases them. VirtualDisplay has to exist before a window is opened, since it
 * sets DISPLAY.
 */
#include "window_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>

#include "net/response.h"
#include "net/router.h"

namespace bexlo::host::window::testing {

using namespace std::chrono_literals;

namespace {

// A path that cannot be examined counts as absent; the error code overload keeps the poll from
// throwing.
bool exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// The check runs before the clock is read, so even a limit of zero gives it one try.
template <typename Check>
bool poll_until(Check check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
  // Xvfb picks a display number nobody holds and writes it to descriptor 3,
  // here a file of ours: no race with other tests for a number.
  const std::filesystem::path number_file =
      std::filesystem::temp_directory_path() /
      ("bexlo-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  process::Command command;
  // The shell sees the argument after the script as $0, so the path needs no quoting of its own.
  // With exec, Xvfb takes over the shell's process, and kill() or stop() reaches the server
  // itself.
  command.argv = {"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>\"$0\"",
                  number_file.string()};
  command.output = process::Output::Discard;
  server_ = process::Child::spawn(command);
  std::string number;
  poll_until(
      [&] {
        // Opened afresh at each poll: until the file exists and holds a line, number stays empty.
        std::ifstream in(number_file);
        std::string line;
        if (std::getline(in, line) && !line.empty()) number = line;
        return !number.empty() || !server_.running();
      },
      30s);
  std::error_code ignored;
  std::filesystem::remove(number_file, ignored);
  // A number alone is not enough: clients connect through this socket, so it must exist too.
  if (number.empty() || !exists("/tmp/.X11-unix/X" + number)) {
    if (server_.running()) server_.kill();
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  ::setenv("DISPLAY", name_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
}

VirtualDisplay::~VirtualDisplay() {
  ::unsetenv("DISPLAY");
  if (server_.pid() > 0 && server_.running()) server_.stop(2s);
}

void Driver::run(const std::function<void(Driver&)>& steps) {
  std::thread driver([&] {
    try {
      steps(*this);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "driver: " << e.what();
    }
    // Reached after a failed step as well; without it the loop in run() would not end and join()
    // would never be reached.
    window_.close();
  });
  window_.run();
  driver.join();
}

std::optional<std::string> Driver::query(const std::string& script) {
  // Shared with the callback, so an answer that comes after the 30 s still finds a live promise.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  window_.dispatch([this, script, answer] {
    window_.evaluate(script, [answer](std::optional<std::string> json) { answer->set_value(std::move(json)); });
  });
  if (future.wait_for(30s) != std::future_status::ready)
    throw std::runtime_error("the window did not answer: " + script);
  return future.get();
}

// Text that is not JSON gives a discarded value instead of an exception.
nlohmann::json Driver::value(const std::string& script) {
  auto json = query(script);
  if (!json) return nullptr;
  return nlohmann::json::parse(*json, nullptr, false);
}

void Driver::on_window(const std::function<void()>& action) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  window_.dispatch([action, done] {
    action();
    done->set_value();
  });
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the window did not run an action");
}

// Only the JSON boolean true ends the wait; 1 or "true" does not. The limit is checked between
// queries, so a slow answer can stretch it, and a query that times out throws.
bool Driver::wait_until(const std::string& script, std::chrono::milliseconds limit) {
  return poll_until([&] { return value(script) == true; }, limit);
}

bool Driver::snapshot(const std::filesystem::path& png) {
  std::filesystem::create_directories(png.parent_path());
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  window_.dispatch(
      [this, png, done] { window_.save_snapshot(png.string(), [done](bool ok) { done->set_value(ok); }); });
  return future.wait_for(30s) == std::future_status::ready && future.get();
}

void ScriptedRuntime::release_start() {
  std::lock_guard hold(lock_);
  release_ = true;
  released_.notify_all();
}

// A held start uses up its release, so the next one waits again. A release given before the start
// is kept and lets it straight through.
Error ScriptedRuntime::start(const Progress& report) {
  ++starts;
  for (const auto& message : progress) report(message);
  if (hold_start.load()) {
    std::unique_lock hold(lock_);
    released_.wait(hold, [&] { return release_; });
    release_ = false;
  }
  if (!start_error.empty()) return Error(start_error);
  if (on_started) on_started();
  return {};
}

// Frees both kinds of waiter, so a thread held in start() or in the live wait can finish.
void ScriptedRuntime::stop() {
  release_live();
  ++stops;
  release_start();
}

void ScriptedRuntime::release_live() {
  std::lock_guard hold(lock_);
  // Not set back anywhere: once released, later live waits return at once.
  live_released_ = true;
  released_.notify_all();
}

std::string ScriptedRuntime::wait_for_live_service() {
  if (!hold_live.load()) return "OK";
  live_waiting = true;
  std::unique_lock hold(lock_);
  released_.wait(hold, [&] { return live_released_; });
  live_waiting = false;
  return "OK";
}

void ScriptedRuntime::set(std::deque<std::string>& which, std::deque<std::string> errors) {
  std::lock_guard hold(lock_);
  which = std::move(errors);
}

// Needs a queue with at least one entry. With {"no disk", ""} the first call fails, and the second
// and all later ones succeed, because the last entry stays.
Error ScriptedRuntime::next(std::deque<std::string>& errors, std::atomic<int>& calls) {
  ++calls;
  std::lock_guard hold(lock_);
  std::string error = errors.front();
  if (errors.size() > 1) errors.pop_front();
  return error.empty() ? Error() : Error(error);
}

CommandOutput ScriptedRuntime::worker_call(const std::string& what) {
  // fetch_add gives the count before this call, so anything but 0 means another call is still
  // inside. The sleep below is outside the lock, or calls would queue up and never be seen to
  // overlap.
  if (in_worker_call_.fetch_add(1) != 0) overlapped = true;
  std::this_thread::sleep_for(worker_call_time);
  {
    std::lock_guard hold(lock_);
    worker_calls_.push_back(what);
  }
  in_worker_call_.fetch_sub(1);
  return {};
}

CommandOutput ScriptedRuntime::start_worker(const std::string& worker) { return worker_call("start " + worker); }
CommandOutput ScriptedRuntime::stop_worker(const std::string& worker) { return worker_call("stop " + worker); }

std::vector<std::string> ScriptedRuntime::worker_calls() const {
  std::lock_guard hold(lock_);
  return worker_calls_;
}

FakeWebInterface::FakeWebInterface() {
  net::Router router;
  // Runs on the loop's thread for both routes; the match is by prefix, so /health?x=1 counts as
  // well.
  auto answer = [this](net::Request& request) {
    if (request.target().starts_with("/health")) {
      return ready.load() ? net::text_response(net::http::status::ok, "ok")
                          : net::text_response(net::http::status::service_unavailable, "starting");
    }
    return net::text_response(net::http::status::ok, body, "text/html; charset=utf-8");
  };
  router.get("/", answer);
  router.get("/{path...}", answer);
  server_ = std::make_unique<net::Server>(loop_, std::move(router), net::ServerOptions{});
  thread_ = std::thread([this] { loop_.run(); });
}

// The loop must have ended and its thread been joined before the members go: destroying a joinable
// std::thread ends the program.
FakeWebInterface::~FakeWebInterface() {
  server_->stop();
  loop_.stop();
  thread_.join();
}

std::filesystem::path screenshot_dir() { return BEXLO_WINDOW_SCREENSHOT_DIR; }

}  // namespace bexlo::host::window::testing
