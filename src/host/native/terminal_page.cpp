#include "host/native/terminal_page.h"

#include "core/json.h"

namespace bexlo::native {

std::optional<std::string> callback_argument(const std::string& script, const std::string& function) {
  const std::string head = "window." + function + "(";
  const std::string tail = ");";
  if (script.size() < head.size() + tail.size() || script.compare(0, head.size(), head) != 0 ||
      script.compare(script.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  // The bridge writes its literals with JSON's escapes only.
  try {
    auto value = Json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()));
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void TerminalPage::dispatch(std::function<void()> action) {
  {
    std::lock_guard hold(lock_);
    actions_.push_back(std::move(action));
  }
  queued_.notify_one();
}

void TerminalPage::evaluate(const std::string& script) {
  if (auto message = callback_argument(script, "AppendLog")) {
    out_ << *message << "\n" << std::flush;
  } else if (auto outcome = callback_argument(script, "OnAIComplete")) {
    outcome_ = *outcome;
  }
}

void TerminalPage::navigate(const std::string& url) {
  address_ = url.substr(0, url.find('?'));
  out_ << texts(language_).running_at << *address_ << "\n" << std::flush;
}

void TerminalPage::run_pending(std::chrono::milliseconds limit) {
  std::deque<std::function<void()>> ready;
  {
    std::unique_lock hold(lock_);
    queued_.wait_for(hold, limit, [this] { return !actions_.empty(); });
    ready.swap(actions_);
  }
  for (auto& action : ready) action();
}

}  // namespace bexlo::native
