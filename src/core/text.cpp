#include "core/text.h"

#include <charconv>
#include <limits>

namespace bexlo::text {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<long long> whole_number(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) value = std::numeric_limits<long long>::max();
  return negative ? -value : value;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` (1 to 4),
// with its code point; 0 when the first byte starts none.
std::size_t utf8_sequence(std::string_view s, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string clean_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    char32_t code = 0;
    const std::size_t length = utf8_sequence(bytes, code);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(1);
      continue;
    }
    const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
    if (!control) out.append(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string without_paths(std::string_view message) {
  auto starts_path = [&](std::size_t i) {
    if (message[i] != '/') return false;
    if (i + 1 >= message.size() || message[i + 1] == '/' || is_blank(message[i + 1])) return false;
    if (i == 0) return true;
    const char before = message[i - 1];
    return is_blank(before) || before == '\'' || before == '"' || before == '(' || before == '[' || before == '=' ||
           before == '<';
  };
  auto ends_path = [](char c) {
    return is_blank(c) || c == '\'' || c == '"' || c == ')' || c == ']' || c == '>' || c == ',' || c == ';';
  };
  std::string out;
  out.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    if (!starts_path(i)) {
      out += message[i++];
      continue;
    }
    std::size_t end = i;
    while (end < message.size() && !ends_path(message[end])) ++end;
    // "…/name.pdf:" and "…/name.pdf." end a phrase, not the name.
    while (end > i + 1 && (message[end - 1] == ':' || message[end - 1] == '.')) --end;
    std::string_view path = message.substr(i, end - i);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    out += name.empty() ? path : name;
    i = end;
  }
  return out;
}

std::string universal_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace bexlo::text

namespace bexlo::paths {

bool directly_inside(const std::filesystem::path& folder, const std::filesystem::path& file) {
  std::error_code error;
  const std::filesystem::path real_folder = std::filesystem::weakly_canonical(folder, error);
  if (error) return false;
  const std::filesystem::path real_parent = std::filesystem::weakly_canonical(file, error).parent_path();
  return !error && real_parent == real_folder;
}

}  // namespace bexlo::paths
