/*
 * Decodes and encodes percent escapes for paths, query strings and header parameters. Path
 * decoding is strict and reports a bad escape to the caller, while query decoding keeps the
 * malformed text and carries on.
 */
#include "net/url.h"

namespace bexlo::net {

namespace {

// Returns -1 for a character that is not a hex digit; both decoders test for that before combining
// two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_query_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// '+' stays a plus here, since it means a space only in queries. The result may hold any byte,
// including '/' and NUL, so callers must check for those.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Splits before decoding, so "%26" and "%3D" can stand inside a name or value. Repeated names are
// kept in order: "a&a=1&&b=" gives a "", a "1" and b "". A leading '?' is not removed.
QueryParams parse_query(std::string_view query) {
  QueryParams params;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(decode_query_part(pair), std::string{});
    } else {
      // Only the first '=' splits, so "a=b=c" gives the value "b=c".
      params.emplace_back(decode_query_part(pair.substr(0, eq)), decode_query_part(pair.substr(eq + 1)));
    }
  }
  return params;
}

std::string percent_encode_attr(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would give a negative index into kHex. Byte C3
  // becomes "%C3".
  for (unsigned char c : text) {
    bool attr_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attr_char) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace bexlo::net
