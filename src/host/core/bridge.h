#pragma once
// The functions the pages in the host's window call, as plain functions
// returning the texts the page receives, and the start-up run they launch.
// Whatever the window toolkit, it only has to bind these names and carry
// results back; every rule about what a call may do lives here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "host/core/runtime.h"

namespace bexlo::host {

// The window as the bridge sees it. dispatch() queues an action onto the
// window's thread (callable from any thread); evaluate() and navigate() are
// only called from such actions.
class Page {
 public:
  virtual ~Page() = default;
  virtual void dispatch(std::function<void()> action) = 0;
  virtual void evaluate(const std::string& script) = 0;
  virtual void navigate(const std::string& url) = 0;
};

// `text` as a double-quoted script string literal that can stand anywhere in
// a page: JSON escapes, plus U+2028 and U+2029 (line breaks to a script) and
// "</" written as "<\/" so no "</script>" closes an inline script.
std::string script_string_literal(std::string_view text);
// `window.AppendLog("...");` and `window.OnAIComplete("...");`.
std::string append_log_script(std::string_view message);
std::string on_ai_complete_script(std::string_view outcome);

// The address in its normalised written form when it is an http or https
// URL (scheme in any case); nullopt for anything else or a malformed one.
std::optional<std::string> browser_address(std::string_view text);

struct BridgeOptions {
  std::function<void(const std::string& url)> open_in_browser;  // null: platform::OpenInBrowser
  std::string loopback = "127.0.0.1";
  // How long HostBackendReady and the live service's first probe wait.
  std::chrono::milliseconds probe_limit{750};
  std::function<std::int64_t()> unix_seconds;  // null: the system clock
};

class Bridge {
 public:
  Bridge(Runtime& runtime, Page& page, BridgeOptions options = {});
  ~Bridge();  // waits for a start-up run still in progress
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::string HostCheckWSL();
  std::string HostCheckPodman();
  std::string HostFixPodman();
  std::string HostStartTool(const std::string& worker);
  std::string HostStopTool(const std::string& worker);
  std::string HostStartLiveTranscribe(const std::string& stream_address);  // the address is not used
  std::string HostStopLiveTranscribe();
  bool HostBackendReady();
  void HostOpenURL(const std::string& address);
  // Starts the start-up run in the background and returns at once; ignored
  // while a run is in progress.
  void HostStartAI();

  bool startup_running() const { return startup_flag_.load() != 0; }
  // Returns once the last accepted start-up run has ended.
  void wait_for_startup();

 private:
  bool probe(std::uint16_t port) const;
  void run_startup();

  Runtime& runtime_;
  Page& page_;
  BridgeOptions options_;
  std::atomic<std::int32_t> startup_flag_{0};
  std::mutex startup_thread_lock_;
  std::thread startup_thread_;
};

}  // namespace bexlo::host
