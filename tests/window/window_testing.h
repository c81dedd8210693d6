#pragma once
// Helpers for tests that open real windows: an Xvfb display of their own,
// a window driven from a second thread while the test's thread runs its
// loop, a scripted runtime and a stand-in web interface.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "host/core/runtime.h"
#include "host/window/window.h"
#include "net/server.h"

namespace bexlo::host::window::testing {

// An Xvfb server on a display number nobody uses; DISPLAY points at it for
// the life of the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  const std::string& name() const { return name_; }  // ":N"
  int width() const { return 1600; }
  int height() const { return 1000; }

 private:
  std::string name_;
  process::Child server_;
};

// Runs steps against a window from a second thread while the calling thread
// runs the window's loop; the window is closed once the steps are done.
class Driver {
 public:
  explicit Driver(Window& window) : window_(window) {}
  void run(const std::function<void(Driver&)>& steps);

  // The script's value as JSON text (nullopt when it threw), waiting up to
  // 30 s for the window to answer.
  std::optional<std::string> query(const std::string& script);
  nlohmann::json value(const std::string& script);  // null when it threw
  // Runs `action` on the window's thread and waits for it.
  void on_window(const std::function<void()>& action);
  // Polls the script until it gives true; false when `limit` passes first.
  bool wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool snapshot(const std::filesystem::path& png);

 private:
  Window& window_;
};

// A runtime whose answers the test sets: each preparation step takes the
// next queued error ("" for success; the last one repeats), start() reports
// the queued progress messages, waits until released (when hold_start is
// set), then makes the web interface ready or fails.
class ScriptedRuntime final : public Runtime {
 public:
  explicit ScriptedRuntime(std::uint16_t orchestrator_port) : port_(orchestrator_port) {}

  std::deque<std::string> wsl_errors{""}, engine_errors{""}, repair_errors{""};
  // Replaces one of the three queues while calls may be served.
  void set(std::deque<std::string>& which, std::deque<std::string> errors);
  std::vector<std::string> progress;
  std::string start_error;           // "" = the start succeeds
  std::function<void()> on_started;  // called when a start succeeds
  std::atomic<bool> hold_start{false};
  void release_start();

  std::atomic<int> wsl_calls{0}, engine_calls{0}, repair_calls{0}, starts{0}, stops{0};
  // Worker calls in the order they were served, and whether two ever overlapped.
  std::vector<std::string> worker_calls() const;
  std::atomic<bool> overlapped{false};
  std::chrono::milliseconds worker_call_time{0};

  Error start(const Progress& progress) override;
  void stop() override;
  Error prepare_wsl() override { return next(wsl_errors, wsl_calls); }
  // The window's tests play the Windows setup, WSL step included, unless
  // a test turns it off as Linux has it.
  bool has_wsl = true;
  bool wsl_needed() const override { return has_wsl; }
  Error prepare_engine() override { return next(engine_errors, engine_calls); }
  Error repair_engine() override { return next(repair_errors, repair_calls); }
  bool engine_available() override { return true; }
  CommandOutput start_worker(const std::string& worker) override;
  CommandOutput stop_worker(const std::string& worker) override;
  bool worker_running(const std::string&) override { return false; }
  // With hold_live, the live service's wait lasts until release_live().
  std::atomic<bool> hold_live{false};
  std::atomic<bool> live_waiting{false};
  void release_live();
  std::string wait_for_live_service() override;
  std::uint16_t orchestrator_port() const override { return port_; }
  std::uint16_t live_port() const override { return port_; }

 private:
  Error next(std::deque<std::string>& errors, std::atomic<int>& calls);
  CommandOutput worker_call(const std::string& what);

  std::uint16_t port_;
  mutable std::mutex lock_;
  std::condition_variable released_;
  bool release_ = false;
  bool live_released_ = false;
  std::vector<std::string> worker_calls_;
  std::atomic<int> in_worker_call_{0};
};

// Stands in for the orchestrator: /health answers 200 once ready (503
// before), every other path a small HTML page titled "Bexlo test web".
class FakeWebInterface {
 public:
  FakeWebInterface();
  ~FakeWebInterface();
  std::uint16_t port() const { return server_->port(); }
  std::atomic<bool> ready{false};
  std::string body = "<!DOCTYPE html><html><head><title>Bexlo test web</title></head><body>web</body></html>";

 private:
  net::asio::io_context loop_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
};

// Where the tests leave their screenshots (the build tree).
std::filesystem::path screenshot_dir();

}  // namespace bexlo::host::window::testing
