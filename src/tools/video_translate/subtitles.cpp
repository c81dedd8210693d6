#include "tools/video_translate/subtitles.h"

#include <cctype>
#include <map>

#include "core/text.h"

namespace bexlo::tools::video_translate {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Digits, then optional white space, and nothing else.
bool is_number_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == 0) return false;
  while (i < line.size() && is_space(line[i])) ++i;
  return i == line.size();
}

// Reads a time "dd:dd:dd,ddd" or "dd:dd:dd.ddd" at `at`; advances past it.
bool read_time(std::string_view line, std::size_t& at, std::string& time) {
  static constexpr std::string_view shape = "00:00:00,000";
  if (line.size() - at < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[at + i];
    const bool fits = shape[i] == '0' ? is_digit(c) : shape[i] == ':' ? c == ':' : (c == ',' || c == '.');
    if (!fits) return false;
  }
  time.assign(line.substr(at, shape.size()));
  at += shape.size();
  return true;
}

bool read_time_line(std::string_view line, std::string& start, std::string& end) {
  std::size_t at = 0;
  if (!read_time(line, at, start)) return false;
  while (at < line.size() && is_space(line[at])) ++at;
  if (line.substr(at, 3) != "-->") return false;
  at += 3;
  while (at < line.size() && is_space(line[at])) ++at;
  if (!read_time(line, at, end)) return false;
  while (at < line.size() && is_space(line[at])) ++at;
  return at == line.size();
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto to = text.find('\n', from);
    std::string_view line = text.substr(from, to == std::string_view::npos ? text.size() - from : to - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  return lines;
}

int block_number(std::string_view line) {
  long long value = 0;
  for (const char c : line) {
    if (!is_digit(c)) break;
    value = value * 10 + (c - '0');
    if (value > 1'000'000'000) return 1'000'000'000;  // beyond any real subtitle count
  }
  return static_cast<int>(value);
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The first word after an occurrence of `marker` (case ignored) and optional
// white space, trying each occurrence in turn; with `equals`, an "=" with
// optional white space around it must come between them.
std::string word_after(const std::string& lowered_log, std::string_view marker, bool equals) {
  for (auto at = lowered_log.find(marker); at != std::string::npos; at = lowered_log.find(marker, at + 1)) {
    std::size_t i = at + marker.size();
    while (i < lowered_log.size() && is_space(lowered_log[i])) ++i;
    if (equals) {
      if (i >= lowered_log.size() || lowered_log[i] != '=') continue;
      ++i;
      while (i < lowered_log.size() && is_space(lowered_log[i])) ++i;
    }
    std::size_t end = i;
    while (end < lowered_log.size() && is_word_char(lowered_log[end])) ++end;
    if (end > i) return lowered_log.substr(i, end - i);
  }
  return {};
}

std::string escaped(std::string_view text, std::string_view specials) {
  std::string out;
  for (const char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<Block> parse_srt(std::string_view srt) {
  const auto lines = split_lines(strip(srt));
  std::vector<Block> blocks;
  std::size_t i = 0;
  while (i + 1 < lines.size()) {
    Block block;
    if (!is_number_line(lines[i]) || !read_time_line(lines[i + 1], block.start, block.end)) {
      ++i;
      continue;
    }
    block.index = block_number(lines[i]);
    std::size_t next = i + 2;
    while (next < lines.size() && !is_number_line(lines[next])) ++next;
    std::string text;
    for (std::size_t k = i + 2; k < next; ++k) {
      if (k > i + 2) text += '\n';
      text += lines[k];
    }
    block.text = std::string(strip(text));
    blocks.push_back(std::move(block));
    i = next;
  }
  return blocks;
}

std::string blocks_to_srt(const std::vector<Block>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::to_string(i + 1) + '\n' + blocks[i].start + " --> " + blocks[i].end + '\n' + blocks[i].text + '\n';
  }
  return out;
}

std::string blocks_to_vtt(const std::vector<Block>& blocks) {
  auto dotted = [](std::string time) {
    for (char& c : time)
      if (c == ',') c = '.';
    return time;
  };
  std::string out = "WEBVTT\n";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out += '\n' + std::to_string(i + 1) + '\n' + dotted(blocks[i].start) + " --> " + dotted(blocks[i].end) + '\n' +
           blocks[i].text + '\n';
  }
  return out;
}

std::string blocks_text(const std::vector<Block>& blocks) {
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out += '\n';
    out += blocks[i].text;
  }
  return out;
}

std::string detect_language(std::string_view log) {
  const std::string lowered = text::ascii_lower(log);
  std::string code = word_after(lowered, "auto-detected language:", false);
  if (code.empty()) code = word_after(lowered, "language", true);
  return code.empty() ? "auto" : code;
}

std::string language_display(const std::string& code) {
  static const std::map<std::string, std::string> names{{"tr", "Türkçe"},    {"en", "English"}, {"de", "Deutsch"},
                                                        {"fr", "Français"},  {"es", "Español"}, {"it", "Italiano"},
                                                        {"pt", "Português"}, {"ru", "Русский"}, {"ja", "日本語"},
                                                        {"zh", "中文"},      {"ar", "العربية"}, {"ko", "한국어"}};
  if (const auto found = names.find(code); found != names.end()) return found->second;
  std::string upper = code;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string burn_in_filter(const std::filesystem::path& srt) {
  // Inner level: the option value, where ':' separates options, '=' could
  // read as a key and a backslash or quote changes what follows. Outer
  // level: the filter graph, where ',' ';' '[' ']' end the filter.
  const std::string value = escaped(srt.string(), "\\':=,;[] \t\n");
  return "subtitles=filename=" + escaped(value, "\\',;[] \t\n");
}

}  // namespace bexlo::tools::video_translate
