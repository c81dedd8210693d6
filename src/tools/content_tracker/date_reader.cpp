#include "tools/content_tracker/date_reader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <regex>
#include <vector>

#include "core/text.h"
#include "unicode/unicode.h"

namespace bexlo::tools::content_tracker {

namespace {

constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

bool valid_date(std::int64_t y, int m, int d) {
  return y >= 1900 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= static_cast<int>(days_in_month(y, m));
}

struct Clock {
  int hour = 0, minute = 0, second = 0;
};

bool valid_clock(const Clock& c) {
  return c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

double seconds_of(std::int64_t y, int m, int d, const Clock& c) {
  return static_cast<double>(days_from_civil(y, m, d) * kDay + c.hour * 3600 + c.minute * 60 + c.second);
}

int to_int(const std::string& digits) { return std::stoi(digits); }

// Words compared without Turkish diacritics, so "Aralik" reads as "Aralık"
// and an upper-case English "APRIL" (lowered the Turkish way to "aprıl") as "april".
std::string plain(std::string_view lowered) {
  static const std::array<std::pair<std::string_view, char>, 7> letters{
      {{"ı", 'i'}, {"ş", 's'}, {"ğ", 'g'}, {"ü", 'u'}, {"ö", 'o'}, {"ç", 'c'}, {"\xcc\x87", '\0'}}};
  std::string out;
  for (std::size_t i = 0; i < lowered.size();) {
    bool replaced = false;
    for (const auto& [letter, ascii] : letters) {
      if (lowered.compare(i, letter.size(), letter) == 0) {
        if (ascii != '\0') out += ascii;  // a combining dot above is dropped
        i += letter.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += lowered[i++];
  }
  return out;
}

// Month number of a month name or its abbreviation, Turkish or English; 0 for none.
int month_of(const std::string& word) {
  static const std::array<std::vector<std::string_view>, 12> names{{
      {"ocak", "oca", "january", "jan"},
      {"subat", "sub", "february", "feb"},
      {"mart", "mar", "march"},
      {"nisan", "nis", "april", "apr"},
      {"mayis", "may"},
      {"haziran", "haz", "june", "jun"},
      {"temmuz", "tem", "july", "jul"},
      {"agustos", "agu", "august", "aug"},
      {"eylul", "eyl", "september", "sept", "sep"},
      {"ekim", "eki", "october", "oct"},
      {"kasim", "kas", "november", "nov"},
      {"aralik", "ara", "december", "dec"},
  }};
  for (std::size_t m = 0; m < names.size(); ++m) {
    for (const auto name : names[m]) {
      if (word == name) return static_cast<int>(m + 1);
    }
  }
  return 0;
}

bool is_weekday(const std::string& word) {
  static const std::array<std::string_view, 21> days{
      "monday",    "tuesday", "wednesday", "thursday", "friday", "saturday",  "sunday",
      "mon",       "tue",     "wed",       "thu",      "fri",    "sat",       "sun",
      "pazartesi", "sali",    "carsamba",  "persembe", "cuma",   "cumartesi", "pazar"};
  for (const auto day : days) {
    if (word == day) return true;
  }
  return false;
}

// "14:30", "14:30:05", "2:30pm", or "2:30" followed by the word "pm" / "am".
bool read_clock(const std::vector<std::string>& words, std::size_t& i, Clock& clock) {
  static const std::regex pattern(R"((\d{1,2}):(\d{2})(?::(\d{2}))?(am|pm)?)");
  std::smatch m;
  if (i >= words.size() || !std::regex_match(words[i], m, pattern)) return false;
  clock = {to_int(m[1]), to_int(m[2]), m[3].matched ? to_int(m[3]) : 0};
  ++i;
  std::string half = m[4].matched ? m[4].str() : "";
  if (half.empty() && i < words.size() && (words[i] == "am" || words[i] == "pm")) half = words[i++];
  if (!half.empty()) {
    if (clock.hour < 1 || clock.hour > 12) return false;
    clock.hour = clock.hour % 12 + (half == "pm" ? 12 : 0);
  }
  return valid_clock(clock);
}

bool all_digits(const std::string& word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool is_year(const std::string& word) { return word.size() == 4 && all_digits(word); }
bool is_day(const std::string& word) { return word.size() <= 2 && all_digits(word); }

std::optional<double> read_iso(const std::string& text) {
  static const std::regex pattern(
      R"((\d{4})-(\d{2})-(\d{2})(?:[t ](\d{2}):(\d{2})(?::(\d{2})([.,]\d+)?)?)?\s*(z|[+-]\d{2}(?::?\d{2})?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  const std::int64_t y = to_int(m[1]);
  const int mo = to_int(m[2]), d = to_int(m[3]);
  Clock clock;
  if (m[4].matched) clock = {to_int(m[4]), to_int(m[5]), m[6].matched ? to_int(m[6]) : 0};
  if (!valid_date(y, mo, d) || !valid_clock(clock)) return std::nullopt;
  double seconds = seconds_of(y, mo, d, clock);
  if (m[7].matched) seconds += std::stod("0." + m[7].str().substr(1));
  if (m[8].matched && m[8].str() != "z") {
    const std::string zone = m[8].str();
    const int hours = to_int(zone.substr(1, 2));
    const std::string rest = zone.size() > 3 ? zone.substr(zone.size() - 2) : "00";
    const int minutes = to_int(rest);
    if (hours > 23 || minutes > 59) return std::nullopt;
    const int offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
    seconds -= offset;  // local time minus its offset is UTC
  }
  return seconds;
}

// 21.12.2026, 21/12/2026, 21-12-2026 (day first, as written in Turkey; month
// first only when the second number cannot be a month), 2026/12/21; a time may follow.
std::optional<double> read_numeric(const std::string& text) {
  static const std::regex dmy(R"((\d{1,2})[./-](\d{1,2})[./-](\d{4})(?:[ ,]+(.*))?)");
  static const std::regex ymd(R"((\d{4})[./](\d{1,2})[./](\d{1,2})(?:[ ,]+(.*))?)");
  std::smatch m;
  std::int64_t y = 0;
  int mo = 0, d = 0;
  if (std::regex_match(text, m, dmy)) {
    y = to_int(m[3]);
    d = to_int(m[1]);
    mo = to_int(m[2]);
    if (mo > 12 && d <= 12) std::swap(d, mo);
  } else if (std::regex_match(text, m, ymd)) {
    y = to_int(m[1]);
    mo = to_int(m[2]);
    d = to_int(m[3]);
  } else {
    return std::nullopt;
  }
  if (!valid_date(y, mo, d)) return std::nullopt;
  Clock clock;
  if (m[4].matched) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : m[4].str() + " ") {
      if (c == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += c;
      }
    }
    std::size_t i = 0;
    if (!read_clock(words, i, clock) || i != words.size()) return std::nullopt;
  }
  return seconds_of(y, mo, d, clock);
}

// Lower-cased words without commas and trailing full stops.
std::vector<std::string> words_of(const std::string& lowered) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    while (!word.empty() && word.back() == '.') word.pop_back();
    if (!word.empty()) words.push_back(plain(word));
    word.clear();
  };
  for (const char c : lowered) {
    if (text::is_blank(c) || c == ',') {
      flush();
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

// "21 aralık 2026", "dec 21 2026", "december 21", "21 dec", with an optional
// weekday before and a time after.
// Words that may stand before a date on a video or article page
// ("Premiered Dec 3, 2026", "Yayınlanma tarihi: 3 Aralık 2026").
bool is_lead_word(const std::string& word) {
  static const std::array<std::string_view, 12> words{"premiered", "streamed", "live",   "on",
                                                      "published", "updated",  "posted", "yayinlanma",
                                                      "tarihi",    "canli",    "yayin",  "yayinlandi"};
  if (word.size() > 1 && word.back() == ':') return true;
  for (const auto w : words) {
    if (word == w) return true;
  }
  return false;
}

// A zone after a time: "gmt", "utc", "z", "+0300", "+03:00", "-05"; its offset in seconds.
std::optional<int> read_zone(const std::string& word) {
  if (word == "gmt" || word == "utc" || word == "z") return 0;
  static const std::regex pattern(R"(([+-])(\d{2}):?(\d{2})?)");
  std::smatch m;
  if (!std::regex_match(word, m, pattern)) return std::nullopt;
  const int hours = to_int(m[2]);
  const int minutes = m[3].matched ? to_int(m[3]) : 0;
  if (hours > 23 || minutes > 59) return std::nullopt;
  return (hours * 3600 + minutes * 60) * (m[1] == "-" ? -1 : 1);
}

std::optional<double> read_worded(const std::vector<std::string>& words, std::int64_t now) {
  std::size_t i = 0;
  while (i < words.size() && is_lead_word(words[i])) ++i;
  if (i < words.size() && is_weekday(words[i])) ++i;
  int d = 0, mo = 0;
  if (i + 1 < words.size() && is_day(words[i]) && month_of(words[i + 1]) != 0) {
    d = to_int(words[i]);
    mo = month_of(words[i + 1]);
  } else if (i + 1 < words.size() && month_of(words[i]) != 0 && is_day(words[i + 1])) {
    mo = month_of(words[i]);
    d = to_int(words[i + 1]);
  } else {
    return std::nullopt;
  }
  i += 2;
  std::int64_t y = civil_from_days(now / kDay).year;  // a date without a year is in the current one
  if (i < words.size() && is_year(words[i])) y = to_int(words[i++]);
  if (i < words.size() && is_weekday(words[i])) ++i;  // "21 Aralık 2026 Pazartesi"
  Clock clock;
  int offset = 0;
  if (i < words.size()) {
    if (!read_clock(words, i, clock)) return std::nullopt;
    if (i < words.size()) {
      const auto zone = read_zone(words[i++]);
      if (!zone) return std::nullopt;
      offset = *zone;
    }
  }
  if (i != words.size() || !valid_date(y, mo, d)) return std::nullopt;
  return seconds_of(y, mo, d, clock) - offset;
}

double months_back(std::int64_t now, int months) {
  const std::int64_t days = now >= 0 ? now / kDay : (now - kDay + 1) / kDay;
  const std::int64_t in_day = now - days * kDay;
  const Civil c = civil_from_days(days);
  std::int64_t index = c.year * 12 + (c.month - 1) - months;
  const std::int64_t y = index >= 0 ? index / 12 : (index - 11) / 12;
  const auto m = static_cast<unsigned>(index - y * 12 + 1);
  const unsigned d = std::min(c.day, days_in_month(y, m));
  return static_cast<double>(days_from_civil(y, m, d) * kDay + in_day);
}

// "3 hours ago", "2 gün önce", "a week ago", "Streamed 2 weeks ago",
// "1 hafta önce yayınlandı", "dün", "yesterday", "az önce", "just now".
std::optional<double> read_relative(const std::vector<std::string>& words, std::int64_t now) {
  if (words.empty()) return std::nullopt;
  const auto only = [&](std::initializer_list<std::string_view> phrase) {
    if (words.size() != phrase.size()) return false;
    std::size_t i = 0;
    for (const auto w : phrase) {
      if (words[i++] != w) return false;
    }
    return true;
  };
  if (only({"az", "once"}) || only({"just", "now"}) || only({"now"}) || only({"simdi"}) || only({"su", "an"}) ||
      only({"today"}) || only({"bugun"}))
    return static_cast<double>(now);
  if (only({"dun"}) || only({"yesterday"})) return static_cast<double>(now - kDay);

  struct Unit {
    std::string_view word;
    std::int64_t seconds;  // 0: calendar months, scaled by `months`
    int months;
  };
  static const std::array<Unit, 27> units{{
      {"second", 1, 0},       {"seconds", 1, 0},      {"sec", 1, 0},      {"secs", 1, 0},   {"saniye", 1, 0},
      {"minute", 60, 0},      {"minutes", 60, 0},     {"min", 60, 0},     {"mins", 60, 0},  {"dakika", 60, 0},
      {"dk", 60, 0},          {"hour", 3600, 0},      {"hours", 3600, 0}, {"hr", 3600, 0},  {"hrs", 3600, 0},
      {"saat", 3600, 0},      {"day", kDay, 0},       {"days", kDay, 0},  {"gun", kDay, 0}, {"week", 7 * kDay, 0},
      {"weeks", 7 * kDay, 0}, {"hafta", 7 * kDay, 0}, {"month", 0, 1},    {"months", 0, 1}, {"ay", 0, 1},
      {"year", 0, 12},        {"years", 0, 12},
  }};
  static const std::array<std::string_view, 3> more_years{"yil", "sene", "yr"};
  for (std::size_t k = 2; k < words.size(); ++k) {
    if (words[k] != "ago" && words[k] != "once") continue;
    const std::string& unit_word = words[k - 1];
    const std::string& amount_word = words[k - 2];
    long long amount = 0;
    if (amount_word == "a" || amount_word == "an" || amount_word == "bir" || amount_word == "one") {
      amount = 1;
    } else if (auto n = text::whole_number(amount_word); n && all_digits(amount_word) && *n <= 100000) {
      amount = *n;
    } else {
      continue;
    }
    for (const Unit& unit : units) {
      if (unit_word != unit.word) continue;
      if (unit.months != 0) return months_back(now, static_cast<int>(amount) * unit.months);
      return static_cast<double>(now - amount * unit.seconds);
    }
    for (const auto word : more_years) {
      if (unit_word == word) return months_back(now, static_cast<int>(amount) * 12);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> read_date(std::string_view raw, std::int64_t now_seconds) {
  const std::string lowered = unicode::tr_lower(text::trim(raw));
  if (lowered.empty()) return std::nullopt;
  if (auto iso = read_iso(lowered)) return iso;
  if (auto numeric = read_numeric(lowered)) return numeric;
  const std::vector<std::string> words = words_of(lowered);
  if (auto worded = read_worded(words, now_seconds)) return worded;
  return read_relative(words, now_seconds);
}

std::string day_text(double seconds) {
  const auto whole = static_cast<std::int64_t>(std::floor(seconds));
  const std::int64_t days = whole >= 0 ? whole / kDay : (whole - kDay + 1) / kDay;
  const Civil c = civil_from_days(days);
  char out[32];
  std::snprintf(out, sizeof out, "%02u.%02u.%04lld", c.day, c.month, static_cast<long long>(c.year));
  return out;
}

ItemDate parse_date(std::string_view text, std::int64_t now_seconds) {
  ItemDate date;
  const auto seconds = read_date(text, now_seconds);
  // 0 is the record's "unknown", so the first second of 1970 cannot be told apart; no post is that old.
  if (!seconds || *seconds == 0) return date;
  date.timestamp = *seconds;
  date.date = day_text(*seconds);
  return date;
}

}  // namespace bexlo::tools::content_tracker
