#include "orchestrator/stored_names.h"

#include <cctype>

#include "core/text.h"

namespace bexlo::orchestrator {
namespace {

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
  std::string_view safe = first_characters(text::trim(last_component(*name)), 180);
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

SplitPoints parse_split_points(std::string_view list) {
  SplitPoints result;
  while (true) {
    auto comma = list.find(',');
    std::string_view item = text::trim(list.substr(0, comma));
    if (!item.empty()) {
      // The worker reads page numbers by the same rule.
      auto value = text::whole_number(item);
      if (!value) return {{}, "Invalid split pages format. Please provide comma separated numbers."};
      result.points.push_back(*value);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (result.points.size() > 9) return {{}, "Maximum 10 parts (9 split points) allowed."};
  return result;
}

}  // namespace bexlo::orchestrator
