#include "orchestrator/stored_names.h"

#include <cctype>

#include "core/text.h"

namespace bexlo::orchestrator {
namespace {

std::string_view last_component(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Cuts to at most `limit` bytes without splitting a UTF-8 character.
std::string_view first_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view extension_of(std::string_view base) {
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (base.find_first_not_of('.') > dot) return {};  // only leading dots
  return base.substr(dot);
}

}  // namespace

std::string safe_client_filename(std::optional<std::string_view> name, std::string_view fallback) {
  if (!name) return std::string(fallback);
  const std::string_view whole = text::trim(last_component(*name));
  if (whole.empty()) return std::string(fallback);
  if (whole.size() <= kMaxClientNameBytes) return std::string(whole);
  // The stem gives way, so the extension that tells the tools the format stays.
  std::string_view extension = extension_of(whole);
  if (extension.size() > kMaxExtensionBytes) extension = {};
  const std::string_view stem = whole.substr(0, whole.size() - extension.size());
  return std::string(first_bytes(stem, kMaxClientNameBytes - extension.size())) + std::string(extension);
}

std::string client_extension(std::optional<std::string_view> name) {
  if (!name) return "";
  return std::string(extension_of(last_component(*name)));
}

std::string unkeepable_name(std::optional<std::string_view> name) {
  if (client_extension(name).size() > kMaxExtensionBytes)
    return "The file name's extension is too long (at most " + std::to_string(kMaxExtensionBytes) + " bytes).";
  return "";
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
