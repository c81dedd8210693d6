#include "net/header_value.h"

#include "core/text.h"

namespace bexlo::net {

namespace {
bool is_space(char c) { return text::is_blank(c); }
}  // namespace

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) { return text::trim(text); }

const std::string* HeaderValue::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<HeaderValue> parse_header_value(std::string_view text) {
  HeaderValue result;
  std::size_t semicolon = text.find(';');
  result.value = std::string(trim_ascii(text.substr(0, semicolon)));
  if (semicolon == std::string_view::npos) return result;

  std::size_t i = semicolon + 1;
  while (i < text.size()) {
    while (i < text.size() && (is_space(text[i]) || text[i] == ';')) ++i;
    std::size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
    std::string name = to_lower_ascii(trim_ascii(text.substr(name_start, i - name_start)));
    if (i >= text.size() || text[i] == ';') continue;  // a bare name carries no value
    ++i;                                               // '='
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;

    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char c = text[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // Only \" and \\ are escapes: browsers send Windows paths with
        // single backslashes that must survive.
        if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) c = text[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
      while (i < text.size() && text[i] != ';') ++i;  // anything after the closing quote is dropped
    } else {
      std::size_t value_start = i;
      while (i < text.size() && text[i] != ';') ++i;
      value = std::string(trim_ascii(text.substr(value_start, i - value_start)));
    }
    if (!name.empty()) result.params.emplace_back(std::move(name), std::move(value));
  }
  return result;
}

std::string media_type(std::string_view content_type) {
  return to_lower_ascii(trim_ascii(content_type.substr(0, content_type.find(';'))));
}

}  // namespace bexlo::net
