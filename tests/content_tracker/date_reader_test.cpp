// The tracker's date reader against a fixed "now": absolute, ISO and
// relative dates in Turkish and English, always in UTC.
#include "tools/content_tracker/date_reader.h"

#include <gtest/gtest.h>

#include <ctime>

namespace bexlo::tools::content_tracker {
namespace {

// Seconds since 1970 of a UTC time, by the C library (not by the code under test).
double utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return static_cast<double>(timegm(&t));
}

const auto kNow = static_cast<std::int64_t>(utc(2026, 12, 21, 12, 0, 0));

struct Case {
  const char* text;
  double expected;
};

TEST(DateReader, ReadsAbsoluteIsoAndRelativeDatesInUtc) {
  const Case cases[] = {
      // absolute, Turkish and English month names, with and without times
      {"21 Aralık 2026", utc(2026, 12, 21)},
      {"21 ARALIK 2026", utc(2026, 12, 21)},
      {"21 Aralik 2026", utc(2026, 12, 21)},
      {"3 Şubat 2025 14:30", utc(2025, 2, 3, 14, 30)},
      {"1 Eylül 2026 Salı", utc(2026, 9, 1)},
      {"Pazartesi, 9 Kasım 2026 08:05:09", utc(2026, 11, 9, 8, 5, 9)},
      {"Dec 21, 2026", utc(2026, 12, 21)},
      {"December 21, 2026", utc(2026, 12, 21)},
      {"APRIL 2, 2026", utc(2026, 4, 2)},
      {"Sept. 9, 2025, 2:30 PM", utc(2025, 9, 9, 14, 30)},
      {"Mar 3, 2026 12:15am", utc(2026, 3, 3, 0, 15)},
      {"21 Dec 2026", utc(2026, 12, 21)},
      {"Premiered Dec 3, 2026", utc(2026, 12, 3)},
      {"Yayınlanma tarihi: 3 Aralık 2026", utc(2026, 12, 3)},
      {"Mon, 21 Dec 2026 10:00:00 GMT", utc(2026, 12, 21, 10)},
      {"21 Dec 2026 10:00 +0300", utc(2026, 12, 21, 7)},
      {"5 Mayıs", utc(2026, 5, 5)},
      {"Oct 7", utc(2026, 10, 7)},
      // numeric: day first, month first only where the day cannot be a month
      {"21.12.2026", utc(2026, 12, 21)},
      {"02.03.2026", utc(2026, 3, 2)},
      {"21/12/2026 09:45", utc(2026, 12, 21, 9, 45)},
      {"12/21/2026", utc(2026, 12, 21)},
      {"2026/12/21", utc(2026, 12, 21)},
      // ISO 8601, zones converted to UTC
      {"2026-12-21", utc(2026, 12, 21)},
      {"2026-12-21T10:00:00Z", utc(2026, 12, 21, 10)},
      {"2026-12-21T10:00:00+03:00", utc(2026, 12, 21, 7)},
      {"2026-12-21T01:30:00+0300", utc(2026, 12, 20, 22, 30)},
      {"2026-12-20T22:00:00-05:00", utc(2026, 12, 21, 3)},
      {"2026-12-21 10:20", utc(2026, 12, 21, 10, 20)},
      {"2026-12-21T10:20:30.250Z", utc(2026, 12, 21, 10, 20, 30) + 0.25},
      // relative phrases
      {"2 gün önce", utc(2026, 12, 19, 12)},
      {"3 hours ago", utc(2026, 12, 21, 9)},
      {"1 year ago", utc(2025, 12, 21, 12)},
      {"2 yıl önce", utc(2024, 12, 21, 12)},
      {"dün", utc(2026, 12, 20, 12)},
      {"Yesterday", utc(2026, 12, 20, 12)},
      {"Streamed 2 weeks ago", utc(2026, 12, 7, 12)},
      {"1 hafta önce", utc(2026, 12, 14, 12)},
      {"5 dakika önce", utc(2026, 12, 21, 11, 55)},
      {"30 saniye önce", utc(2026, 12, 21, 11, 59, 30)},
      {"az önce", utc(2026, 12, 21, 12)},
      {"just now", utc(2026, 12, 21, 12)},
      {"an hour ago", utc(2026, 12, 21, 11)},
      {"a month ago", utc(2026, 11, 21, 12)},
      {"10 months ago", utc(2026, 2, 21, 12)},
      {"3 ay önce", utc(2026, 9, 21, 12)},
      {"1 gün önce yayınlandı", utc(2026, 12, 20, 12)},
      {"  2 days ago  ", utc(2026, 12, 19, 12)},
  };
  for (const Case& c : cases) {
    const auto read = read_date(c.text, kNow);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(*read, c.expected) << c.text;
  }
}

TEST(DateReader, AMonthBackStopsAtTheEndOfAShorterMonth) {
  const auto march31 = static_cast<std::int64_t>(utc(2026, 3, 31, 8));
  EXPECT_EQ(read_date("1 month ago", march31), utc(2026, 2, 28, 8));
  const auto leap_day = static_cast<std::int64_t>(utc(2028, 2, 29));
  EXPECT_EQ(read_date("1 year ago", leap_day), utc(2027, 2, 28));
}

TEST(DateReader, RefusesWhatIsNotADate) {
  for (const char* text :
       {"", "   ", "Bilinmeyen Tarih", "yesterday's news", "31.02.2026", "2026-13-01", "32 Aralık 2026",
        "21 Aralık 2026 25:00", "2026-12-21T10:00:00+25:00", "soon", "2 gün", "ago", "two days ago",
        "Dec 21, 2026 at noon", "13/13/2026", "21 Dec 2026 10:00 +2500", "21 Dec 2026 10:00 EST", "on"}) {
    EXPECT_FALSE(read_date(text, kNow).has_value()) << text;
  }
}

TEST(DateReader, ParseDateGivesTheDayTextOrTheUnknownDate) {
  ItemDate known = parse_date("2026-12-21T23:30:00-02:00", kNow);  // already the 22nd in UTC
  EXPECT_DOUBLE_EQ(known.timestamp, utc(2026, 12, 22, 1, 30));
  EXPECT_EQ(known.date, "22.12.2026");
  EXPECT_EQ(parse_date("5 Mart 2024", kNow).date, "05.03.2024");
  EXPECT_EQ(parse_date("3 hours ago", kNow).date, "21.12.2026");

  for (const char* text : {"", "not a date"}) {
    const ItemDate unknown = parse_date(text, kNow);
    EXPECT_EQ(unknown.timestamp, 0) << text;
    EXPECT_EQ(unknown.date, "Bilinmeyen Tarih") << text;
    EXPECT_FALSE(unknown.known());
  }
  EXPECT_EQ(day_text(utc(1999, 1, 9, 23, 59, 59)), "09.01.1999");
}

}  // namespace
}  // namespace bexlo::tools::content_tracker
