#pragma once
// Errors of the host's operations: a message, and the error it wraps when it
// was made from one, so callers can still ask what caused it.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace bexlo::host {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message) : state_(std::make_shared<State>(State{std::move(message), nullptr})) {}

  // `message` already holds the cause's text where it belongs.
  static Error wrap(std::string message, const Error& cause) {
    Error error;
    error.state_ = std::make_shared<State>(State{std::move(message), cause.state_});
    return error;
  }

  explicit operator bool() const { return state_ != nullptr; }
  const std::string& message() const;
  // The wrapped error; an empty Error when there is none.
  Error cause() const;
  // True when this error or one it wraps has exactly this message.
  bool is(std::string_view message) const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
  };
  std::shared_ptr<const State> state_;
};

// A duration as Go writes it: "3m0s", "1.5s", "500ms", "2h0m0s", "0s".
std::string format_duration(std::chrono::nanoseconds duration);

// A text as a double-quoted literal with backslash escapes.
std::string quote(std::string_view text);

// Without leading and trailing white space.
std::string trim(std::string_view text);

}  // namespace bexlo::host
