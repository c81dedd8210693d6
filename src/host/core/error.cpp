#include "host/core/error.h"

#include "core/text.h"

#include <cstdio>

namespace bexlo::host {

const std::string& Error::message() const {
  static const std::string none;
  return state_ ? state_->message : none;
}

Error Error::cause() const {
  Error cause;
  if (state_) cause.state_ = state_->cause;
  return cause;
}

bool Error::is(std::string_view message) const {
  for (auto state = state_; state; state = state->cause)
    if (state->message == message) return true;
  return false;
}

namespace {

// Digits of `value` / 10^`scale` with the trailing zeros of the fraction cut.
std::string decimal(std::uint64_t value, int scale) {
  std::uint64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  std::string text = std::to_string(value / unit);
  std::uint64_t fraction = value % unit;
  if (fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  digits.insert(0, static_cast<std::size_t>(scale) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  std::string sign = count < 0 ? "-" : "";
  std::uint64_t ns = count < 0 ? static_cast<std::uint64_t>(-(count + 1)) + 1 : static_cast<std::uint64_t>(count);
  if (ns == 0) return "0s";
  if (ns < 1'000) return sign + std::to_string(ns) + "ns";
  if (ns < 1'000'000) return sign + decimal(ns, 3) + "µs";
  if (ns < 1'000'000'000) return sign + decimal(ns, 6) + "ms";
  std::uint64_t total_seconds = ns / 1'000'000'000;
  std::uint64_t sub_second = ns % 1'000'000'000;
  std::uint64_t hours = total_seconds / 3600;
  std::uint64_t minutes = (total_seconds % 3600) / 60;
  std::uint64_t seconds_ns = (total_seconds % 60) * 1'000'000'000 + sub_second;
  std::string text = sign;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) text += std::to_string(minutes) + "m";
  return text + decimal(seconds_ns, 9) + "s";
}

std::string quote(std::string_view text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\a': quoted += "\\a"; break;
      case '\b': quoted += "\\b"; break;
      case '\f': quoted += "\\f"; break;
      case '\v': quoted += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          quoted += escape;
        } else {
          quoted += static_cast<char>(c);
        }
    }
  }
  return quoted + "\"";
}

std::string trim(std::string_view text) { return std::string(text::trim(text)); }

}  // namespace bexlo::host
