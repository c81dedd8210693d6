/*
 * Writes transcripts as JSON lines into a temporary folder and reads them back as events, segments
 * and plain text. The store puts a meta line first and then appends finals and corrections;
 * rendering later lays each correction over the final with the same seg_id. Start times and clocks
 * are fixed where a name or time stamp is compared, so those are exact.
 */
#include "live/transcript_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

using std::chrono::system_clock;

// Builds the moment from local time, so the expected names and time stamps hold in whatever zone
// the machine runs. The C structure counts years from 1900 and months from 0: 2026 and 8 become
// 126 and 7.
system_clock::time_point local(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
  // summer dates by an hour.
  parts.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&parts));
}

using bexlo::testkit::read_file;
using bexlo::testkit::write_file;

TEST(TranscriptStore, WritesMetaFinalsAndCorrectionsInOrder) {
  testkit::TempDir dir;
  const auto started = local(2026, 8, 6, 17, 21, 30);
  auto now = local(2026, 8, 6, 17, 21, 35);
  // The clock reads now by reference, so moving now forward changes the time of later records. The
  // file name and the meta line use started instead.
  TranscriptStore store(dir.path() / "transcripts", "https://youtu.be/abcDEF123", started, [&] { return now; });
  EXPECT_EQ(store.path(), dir.path() / "transcripts" / "2026-08-06_17-21-30_abcDEF123.jsonl");
  store.record("final", "Bugün hava güzel.", 1);
  // A partial leaves no line in the file, as the expected text below shows.
  store.record("partial", "Yarın", std::nullopt);
  now += std::chrono::seconds(2);
  store.record("correction", "Bugün hava çok güzel. \"Evet\"", 1);
  store.record("final", "İyi akşamlar.", std::nullopt);
  // The comparison is byte for byte, so key order counts. Turkish letters stay as UTF-8, quotes
  // are escaped, and a record without a number has no seg_id key at all. The correction is a line
  // of its own; the final before it is not rewritten.
  EXPECT_EQ(read_file(store.path()),
            "{\"type\":\"meta\",\"url\":\"https://youtu.be/abcDEF123\",\"started\":\"2026-08-06T17:21:30\"}\n"
            "{\"type\":\"final\",\"text\":\"Bugün hava güzel.\",\"ts\":\"2026-08-06T17:21:35\",\"seg_id\":1}\n"
            "{\"type\":\"correction\",\"text\":\"Bugün hava çok güzel. \\\"Evet\\\"\",\"ts\":\"2026-08-06T17:21:37\","
            "\"seg_id\":1}\n"
            "{\"type\":\"final\",\"text\":\"İyi akşamlar.\",\"ts\":\"2026-08-06T17:21:37\"}\n");
}

TEST(TranscriptStore, NamesFilesAfterStartAndShortName) {
  testkit::TempDir dir;
  const auto started = local(2026, 1, 2, 3, 4, 5);
  TranscriptStore a(dir.path(), "https://www.youtube.com/watch?v=abc", started);
  EXPECT_EQ(a.path().filename(), "2026-01-02_03-04-05_abc.jsonl");
  // A restart within the same second gets a file of its own.
  TranscriptStore b(dir.path(), "https://www.youtube.com/watch?v=abc", started);
  EXPECT_EQ(b.path().filename(), "2026-01-02_03-04-05_abc-2.jsonl");
  // One event each, before anything is recorded: the constructor already writes the meta line, and
  // the second store adds nothing to the first one's file.
  EXPECT_EQ(load_events(a.path()).size(), 1u);
  EXPECT_EQ(load_events(b.path()).size(), 1u);
}

TEST(TranscriptStore, WriteErrorsAreIgnored) {
  testkit::TempDir dir;
  TranscriptStore store(dir.path(), "https://youtu.be/abcDEF123", system_clock::now());
  std::filesystem::remove(store.path());
  // A folder cannot be opened for writing even by root, whereas taking away permissions would not
  // stop root.
  std::filesystem::create_directory(store.path());  // a folder where the file was: every write fails
  EXPECT_NO_THROW(store.record("final", "Metin.", 1));
}

TEST(TranscriptStore, LoadSkipsBlankAndBrokenLines) {
  testkit::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  // Besides blank lines and plain text, this holds valid JSON that is no object, "[1,2]", and a
  // last line cut off in the middle. Each is skipped by itself, so the final between them is still
  // loaded.
  write_file(
      path,
      "{\"type\":\"meta\",\"url\":\"u\"}\n\n  \nnot json\n[1,2]\n{\"type\":\"final\",\"text\":\"a\"}\n{\"type\":");
  const std::vector<Json> events = load_events(path);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"], "meta");
  EXPECT_EQ(events[1]["text"], "a");
  EXPECT_TRUE(load_events(dir.path() / "missing.jsonl").empty());
}

TEST(TranscriptStore, RendersCorrectionsOverFinals) {
  testkit::TempDir dir;
  const auto path = dir.path() / "t.jsonl";
  // Of two meta lines the later one counts. The correction for 9 has no final and adds no segment,
  // so the four finals give four segments in file order.
  write_file(path,
             "{\"type\":\"meta\",\"url\":\"old\",\"started\":\"2026-08-06T17:00:00\"}\n"
             "{\"type\":\"meta\",\"url\":\"https://youtu.be/x\",\"started\":\"2026-08-06T17:21:30\"}\n"
             "{\"type\":\"final\",\"text\":\"Bir.\",\"ts\":\"2026-08-06T17:21:35\",\"seg_id\":4}\n"
             "{\"type\":\"final\",\"text\":\"Beş ham.\",\"ts\":\"2026-08-06T17:21:40\",\"seg_id\":5}\n"
             "{\"type\":\"correction\",\"text\":\"Beş düzeltildi.\",\"ts\":\"2026-08-06T17:21:41\",\"seg_id\":5}\n"
             "{\"type\":\"correction\",\"text\":\"Yok.\",\"ts\":\"2026-08-06T17:21:42\",\"seg_id\":9}\n"
             "{\"type\":\"correction\",\"ts\":\"2026-08-06T17:21:43\",\"seg_id\":4}\n"
             "{\"type\":\"final\",\"text\":\"Numarasız.\",\"ts\":\"17:22:00\"}\n"
             "{\"type\":\"final\",\"seg_id\":7}\n");
  const RenderedTranscript r = render_segments(path);
  EXPECT_EQ(r.meta["url"], "https://youtu.be/x");
  ASSERT_EQ(r.segments.size(), 4u);
  EXPECT_EQ(r.segments[0].seg_id, 4);
  EXPECT_EQ(r.segments[0].text, "Bir.");  // a correction without text keeps the text
  EXPECT_TRUE(r.segments[0].corrected);
  EXPECT_EQ(r.segments[1].text, "Beş düzeltildi.");
  EXPECT_TRUE(r.segments[1].corrected);
  // A corrected segment keeps the time of its final, 17:21:40, and not that of the correction a
  // second later.
  EXPECT_EQ(r.segments[1].ts, "2026-08-06T17:21:40");
  EXPECT_EQ(r.segments[2].seg_id, std::nullopt);
  EXPECT_FALSE(r.segments[2].corrected);
  EXPECT_EQ(r.segments[3].text, "");
  EXPECT_EQ(r.segments[3].ts, "");
  // Only the part of the time after the "T" is printed, and a time without one is printed whole.
  // The final with neither text nor time still gets its line, "[] ".
  EXPECT_EQ(render_txt(path),
            "Kaynak: https://youtu.be/x\nBaşlangıç: 2026-08-06T17:21:30\n\n"
            "[17:21:35] Bir.\n[17:21:40] Beş düzeltildi.\n[17:22:00] Numarasız.\n[] \n");
}

TEST(TranscriptStore, RendersItsOwnFile) {
  testkit::TempDir dir;
  const auto started = local(2026, 8, 6, 17, 21, 30);
  auto now = local(2026, 8, 6, 17, 21, 35);
  TranscriptStore store(dir.path(), "https://youtu.be/abcDEF123", started, [&] { return now; });
  store.record("final", "Bugün ekonomi büyüdü.", 1);
  store.record("final", "Ardından faiz açıklandı.", 2);
  store.record("correction", "Ardından faizler açıklandı.", 2);
  EXPECT_EQ(render_txt(store.path()),
            "Kaynak: https://youtu.be/abcDEF123\nBaşlangıç: 2026-08-06T17:21:30\n\n"
            "[17:21:35] Bugün ekonomi büyüdü.\n[17:21:35] Ardından faizler açıklandı.\n");
  // A missing file gives the same header with empty values rather than an error.
  EXPECT_EQ(render_txt(dir.path() / "missing.jsonl"), "Kaynak: \nBaşlangıç: \n\n");
}

}  // namespace
}  // namespace bexlo::live
