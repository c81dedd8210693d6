#pragma once
// The bridge's page for the `bexlo` command, which has no window: the
// progress messages become plain lines on the terminal, the outcome and the
// navigation to the web interface are kept for the command to act on. The
// command's main thread is the "window's thread": it runs the queued
// actions with run_pending().
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "host/core/bridge.h"
#include "host/native/run_language.h"

namespace bexlo::native {

class TerminalPage final : public host::Page {
 public:
  explicit TerminalPage(std::ostream& out, Language language = Language::english)
      : out_(out), language_(language) {}

  void dispatch(std::function<void()> action) override;
  // Understands the two callbacks the bridge evaluates; anything else is
  // ignored, as a page without that function would.
  void evaluate(const std::string& script) override;
  // Prints "Bexlo is running at <address>" (in the run's language), the address without its query
  // (the cache-buster only matters to a window).
  void navigate(const std::string& url) override;

  // Runs the queued actions, waiting up to `limit` for the first one.
  void run_pending(std::chrono::milliseconds limit);

  // The start-up run's outcome once its callback has run: "OK" or the error.
  const std::optional<std::string>& outcome() const { return outcome_; }
  const std::optional<std::string>& address() const { return address_; }

 private:
  std::ostream& out_;
  Language language_;
  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<std::function<void()>> actions_;
  std::optional<std::string> outcome_;
  std::optional<std::string> address_;
};

// The text of a `window.<function>("...");` call's literal when the script is
// exactly such a call of `function`; nullopt otherwise.
std::optional<std::string> callback_argument(const std::string& script, const std::string& function);

}  // namespace bexlo::native
