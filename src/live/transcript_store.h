#pragma once
// Each broadcast's transcript: an append-only JSON Lines file of its finals
// and corrections, and the replay of such a file into the final text for the
// archive and the plain-text download.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bexlo::live {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Local time in ISO form to the second: 2026-08-06T17:21:30.
std::string iso_local_time(std::chrono::system_clock::time_point t);

class TranscriptStore {
 public:
  // Creates `folder` if needed and writes the meta line at once. The file is
  // named after the local start time and the address's short name
  // ("2026-08-06_17-21-30_abcDEF123.jsonl"); when a file of that name exists
  // already (a broadcast restarted within the same second), "-2", "-3", ...
  // is added so that two runs never share one file. Throws when the folder
  // cannot be created.
  TranscriptStore(const std::filesystem::path& folder, std::string url, std::chrono::system_clock::time_point started,
                  WallClock clock = std::chrono::system_clock::now);

  const std::filesystem::path& path() const { return path_; }

  // Appends a "final" or "correction" line (other types are ignored). The
  // file is opened, written and closed for each line; a write error is
  // logged and otherwise ignored, so the broadcast goes on.
  void record(std::string_view type, std::string_view text, std::optional<long long> seg_id);

 private:
  void append_line(const Json& line);

  std::filesystem::path path_;
  WallClock clock_;
};

// The JSON objects of a transcript file in file order; blank lines and lines
// that are not JSON objects are skipped. An unreadable file gives none.
std::vector<Json> load_events(const std::filesystem::path& path);

struct RenderedSegment {
  std::optional<long long> seg_id;
  std::string ts;
  std::string text;
  bool corrected = false;
};

struct RenderedTranscript {
  Json meta = Json::object();  // the last meta line, empty without one
  std::vector<RenderedSegment> segments;
};

// Finals in order with their corrections applied; a correction for a number
// without a final is ignored.
RenderedTranscript render_segments(const std::filesystem::path& path);

// "Kaynak: <url>", "Başlangıç: <started>", an empty line, then one
// "[HH:MM:SS] text" line per segment; every line ends with "\n".
std::string render_txt(const std::filesystem::path& path);

}  // namespace bexlo::live
