#include "orchestrator/stored_names.h"

#include <cctype>
#include <charconv>
#include <climits>

namespace bexlo::orchestrator {
namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string_view last_component(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Cuts to at most `limit` UTF-8 characters without splitting one.
std::string_view first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace

std::string safe_client_filename(std::optional<std::string_view> name, std::string_view fallback) {
  if (!name) return std::string(fallback);
  std::string_view safe = first_characters(trim(last_component(*name)), 180);
  return safe.empty() ? std::string(fallback) : std::string(safe);
}

std::string client_extension(std::optional<std::string_view> name) {
  if (!name) return "";
  std::string_view base = last_component(*name);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (base.find_first_not_of('.') > dot) return "";  // only leading dots
  return std::string(base.substr(dot));
}

bool ends_with_lower(std::optional<std::string_view> name, std::string_view ending) {
  if (!name || name->size() < ending.size()) return false;
  std::string_view tail = name->substr(name->size() - ending.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != ending[i]) return false;
  return true;
}

SplitPoints parse_split_points(std::string_view text) {
  SplitPoints result;
  while (true) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      std::string_view digits = item;
      bool negative = false;
      if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return {{}, "Invalid split pages format. Please provide comma separated numbers."};
      }
      long long value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // A number too large for 64 bits lies past every page anyway.
      if (ec == std::errc::result_out_of_range) value = LLONG_MAX;
      result.points.push_back(negative ? -value : value);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (result.points.size() > 9) return {{}, "Maximum 10 parts (9 split points) allowed."};
  return result;
}

}  // namespace bexlo::orchestrator
