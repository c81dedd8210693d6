#pragma once
// The host's one window: a web view the pages of the suite are shown in,
// with the script bridge bound into every document it loads. This interface
// is all the rest of the host knows of the window toolkit; the Linux
// implementation (WebKitGTK) lives in gtk_window.cpp.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/core/bridge.h"

namespace bexlo::host::window {

// A bound function: gets the call's arguments (a JSON array) and gives its
// result as a JSON value. Throwing BridgeRejection (or any std::exception)
// rejects the page's promise with the exception's text.
using Handler = std::function<nlohmann::json(const nlohmann::json& args)>;

struct BridgeRejection : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Which documents may call the bound functions: the address of the document
// making the call, true when it is one of the host's own pages.
using TrustedDocument = std::function<bool(const std::string& address)>;

class Window : public Page {
 public:
  // The window (shown) or null when no window can be made here: no display,
  // or the web view could not be created. Reports why through the log.
  // The web view keeps its own data (local storage, cookies) in
  // `web_data_dir` and its caches in `web_cache_dir`; empty: the toolkit's
  // per-program defaults.
  static std::unique_ptr<Window> create(const std::string& title, int client_width, int client_height,
                                        const std::filesystem::path& web_data_dir = {},
                                        const std::filesystem::path& web_cache_dir = {});

  // Destroys the window; calls still being served finish first.
  ~Window() override = default;

  // Binds `name` on `window` in the current document and every later one.
  // Calls are served one at a time, in the order they arrive, off the
  // window's thread, so a call that takes minutes leaves the window
  // responsive; results are settled on the window's thread.
  virtual void bind(const std::string& name, Handler handler) = 0;
  // Calls of `name` leave the queue: each runs on a thread of its own as it
  // arrives, for a call that may wait minutes (the live service's start),
  // so the calls after it are not held up by it.
  virtual void run_alongside(const std::string& name) = 0;
  // Only documents this accepts may call; others get a rejection.
  virtual void set_trusted(TrustedDocument trusted) = 0;

  // Page: dispatch() from any thread; evaluate() and navigate() on the
  // window's thread (inside dispatched actions or handlers of the loop).
  // evaluate() ignores whatever the script gives or throws.
  void dispatch(std::function<void()> action) override = 0;
  void evaluate(const std::string& script) override = 0;
  void navigate(const std::string& url) override = 0;

  // Evaluates `script` and hands its value as JSON text to `done` (nullopt
  // when it threw or gave something JSON cannot carry). Window's thread.
  virtual void evaluate(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
  // Writes what the window shows as a PNG file; `done` gets whether it
  // worked. Window's thread.
  virtual void save_snapshot(const std::string& png_path, std::function<void(bool)> done) = 0;
  // The address of the document shown now. Window's thread.
  virtual std::string address() = 0;

  // Runs the window's loop on the calling thread (the window's thread)
  // until the window is closed, by the user or by close().
  virtual void run() = 0;
  // Closes the window from any thread, as the user's close does; run()
  // then returns. The window stays until destroyed.
  virtual void close() = 0;
};

}  // namespace bexlo::host::window
