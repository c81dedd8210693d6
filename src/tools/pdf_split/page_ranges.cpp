#include "tools/pdf_split/page_ranges.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include "core/text.h"

namespace bexlo::tools::pdf_split {
namespace {

constexpr std::size_t kMaxParts = 10;

// The 1-based pages an item names, as an inclusive interval; nullopt for an
// item of the wrong shape.
// Numbers are read by the same rule as the split points the orchestrator
// checks (text::whole_number): "+2" is page 2 in both.
std::optional<std::pair<long long, long long>> named_pages(std::string_view item) {
  const auto hyphen = item.find('-');
  if (hyphen == std::string_view::npos) {
    const auto page = text::whole_number(item);
    if (!page) return std::nullopt;
    return std::pair{*page, *page};
  }
  // Exactly one hyphen, between two numbers: "-3" and "1-2-3" name nothing.
  if (item.find('-', hyphen + 1) != std::string_view::npos) return std::nullopt;
  const auto first = text::whole_number(item.substr(0, hyphen));
  const auto last = text::whole_number(item.substr(hyphen + 1));
  if (!first || !last) return std::nullopt;
  return std::pair{*first, *last};
}

}  // namespace

std::vector<PageRange> split_ranges(int page_count, const std::vector<long long>& split_points) {
  std::vector<PageRange> ranges;
  if (page_count <= 0) return ranges;

  std::vector<int> starts;
  for (long long point : split_points) {
    if (point > 0 && point < page_count) starts.push_back(static_cast<int>(point));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  int first = 0;
  for (int start : starts) {
    ranges.push_back({first, start - 1});
    first = start;
  }
  ranges.push_back({first, page_count - 1});

  if (ranges.size() > kMaxParts) {
    ranges.resize(kMaxParts);
    ranges.back().last = page_count - 1;
  }
  return ranges;
}

std::vector<int> pages_to_keep(std::string_view pages_to_delete, int page_count) {
  // Deleted intervals, 0-based inclusive, clamped to the document.
  std::vector<std::pair<int, int>> deleted;
  std::string_view rest = pages_to_delete;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = text::trim(rest.substr(0, comma));
    if (!item.empty()) {
      if (const auto pages = named_pages(item)) {
        const long long first = std::max(pages->first, 1LL);
        const long long last = std::min<long long>(pages->second, page_count);
        if (first <= last) deleted.emplace_back(static_cast<int>(first - 1), static_cast<int>(last - 1));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(deleted.begin(), deleted.end());

  std::vector<int> kept;
  int next = 0;  // first page not yet decided
  for (const auto& [first, last] : deleted) {
    for (; next < first; ++next) kept.push_back(next);
    next = std::max(next, last + 1);
  }
  for (; next < page_count; ++next) kept.push_back(next);
  return kept;
}

}  // namespace bexlo::tools::pdf_split
