#include "live/transcript_store.h"

#include <ctime>
#include <fstream>
#include <unordered_map>

#include "live/logging.h"
#include "live/text_rules.h"

namespace bexlo::live {

namespace {

std::string local_time(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  char out[64];
  const std::size_t n = std::strftime(out, sizeof out, format, &parts);
  return std::string(out, n);
}

std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<long long> number_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

}  // namespace

std::string iso_local_time(std::chrono::system_clock::time_point t) { return local_time(t, "%Y-%m-%dT%H:%M:%S"); }

TranscriptStore::TranscriptStore(const std::filesystem::path& folder, std::string url,
                                 std::chrono::system_clock::time_point started, WallClock clock)
    : clock_(std::move(clock)) {
  std::filesystem::create_directories(folder);
  const std::string stem = local_time(started, "%Y-%m-%d_%H-%M-%S") + "_" + address_short_name(url);
  path_ = folder / (stem + ".jsonl");
  for (int n = 2; std::filesystem::exists(path_); ++n) path_ = folder / (stem + "-" + std::to_string(n) + ".jsonl");
  Json meta;
  meta["type"] = "meta";
  meta["url"] = std::move(url);
  meta["started"] = iso_local_time(started);
  append_line(meta);
  logger("transcript_store")->info("Deşifre kaydı tutuluyor: {}", path_.string());
}

void TranscriptStore::record(std::string_view type, std::string_view text, std::optional<long long> seg_id) {
  if (type != "final" && type != "correction") return;
  Json line;
  line["type"] = type;
  line["text"] = text;
  line["ts"] = iso_local_time(clock_());
  if (seg_id) line["seg_id"] = *seg_id;
  append_line(line);
}

void TranscriptStore::append_line(const Json& line) {
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out << text;
  out.close();
  if (!out) logger("transcript_store")->error("Deşifre kaydı yazılamadı: {}", path_.string());
}

std::vector<Json> load_events(const std::filesystem::path& path) {
  std::vector<Json> events;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json event = Json::parse(line, nullptr, false);
    if (!event.is_discarded() && event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

RenderedTranscript render_segments(const std::filesystem::path& path) {
  RenderedTranscript out;
  std::unordered_map<long long, std::size_t> by_number;
  // Line by line, so that a long broadcast's file is never held whole.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json event = Json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) continue;
    const std::string type = text_member(event, "type");
    if (type == "meta") {
      out.meta = std::move(event);
    } else if (type == "final") {
      RenderedSegment segment{number_member(event, "seg_id"), text_member(event, "ts"), text_member(event, "text"),
                              false};
      if (segment.seg_id) by_number[*segment.seg_id] = out.segments.size();
      out.segments.push_back(std::move(segment));
    } else if (type == "correction") {
      const std::optional<long long> number = number_member(event, "seg_id");
      if (!number) continue;
      const auto it = by_number.find(*number);
      if (it == by_number.end()) continue;
      RenderedSegment& segment = out.segments[it->second];
      if (event.contains("text") && !event["text"].is_null()) segment.text = text_member(event, "text");
      segment.corrected = true;
    }
  }
  return out;
}

std::string render_txt(const std::filesystem::path& path) {
  const RenderedTranscript transcript = render_segments(path);
  std::string out = "Kaynak: " + text_member(transcript.meta, "url") + "\n";
  out += "Başlangıç: " + text_member(transcript.meta, "started") + "\n";
  out += "\n";
  for (const RenderedSegment& segment : transcript.segments) {
    const std::size_t t = segment.ts.find('T');
    const std::string time = t == std::string::npos ? segment.ts : segment.ts.substr(t + 1);
    out += "[" + time + "] " + segment.text + "\n";
  }
  return out;
}

}  // namespace bexlo::live
