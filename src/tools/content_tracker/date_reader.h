#pragma once
// Reading the dates that search results and video pages carry: absolute
// dates in Turkish and English ("21 Aralık 2026", "Dec 21, 2026",
// "21.12.2026"), ISO 8601 with or without a zone, and relative phrases
// ("2 gün önce", "3 hours ago", "dün", "Streamed 2 weeks ago"). Everything is
// read in UTC; relative phrases count back from the `now` the caller gives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bexlo::tools::content_tracker {

// Seconds since 1970 in UTC, or none when the text is not a date this
// reader knows.
std::optional<double> read_date(std::string_view text, std::int64_t now_seconds);

// "DD.MM.YYYY" of the UTC day that holds `seconds`.
std::string day_text(double seconds);

inline constexpr const char* kUnknownDate = "Bilinmeyen Tarih";

struct ItemDate {
  double timestamp = 0;             // 0 when unknown
  std::string date = kUnknownDate;  // "DD.MM.YYYY" or "Bilinmeyen Tarih"
  bool known() const { return timestamp != 0; }
};

// An empty or unreadable text gives timestamp 0 and "Bilinmeyen Tarih".
ItemDate parse_date(std::string_view text, std::int64_t now_seconds);

}  // namespace bexlo::tools::content_tracker
