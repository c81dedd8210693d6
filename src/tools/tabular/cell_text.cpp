/*
 * Converts table cells between JSON, display text and numbers, and offers UTF-8 helpers for case,
 * length and prefixes. Lower-casing decodes to code points, maps each one and encodes it again,
 * while counting and cutting only look at lead bytes. Number parsing is strict: the whole trimmed
 * text must be a number, otherwise the result is none. The functions keep no state between calls.
 */
#include "tools/tabular/cell_text.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "unicode/unicode.h"

namespace bexlo::tools::tabular {
namespace {

// Decodes one UTF-8 sequence at text[i]; false for an invalid one.
bool decode(std::string_view text, std::size_t& i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  if (b0 < 0x80) {
    cp = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    extra = 1;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    extra = 2;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    extra = 3;
  } else {
    return false;
  }
  // The last byte needed is at i + extra, so a sequence cut off by the end of the text is invalid.
  // For C3 A9, cp starts as 3 and becomes 0xE9. `i` moves only on success.
  if (i + extra >= text.size() && extra > 0) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  i += extra + 1;
  return true;
}

char32_t lower_char(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;  // Latin-1 letters
  if (c == 0x130) return 'i';                                // dotted capital I of Turkish
  if (c >= 0x100 && c <= 0x17F) {                            // Latin Extended-A: pairs
    // In these two ranges capitals have odd codes, so 0x17B becomes 0x17C; in the rest of the
    // block they are even, so 0x15E becomes 0x15F.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c == 0x178) return 0xFF;
    // These have no capital-to-small step here. Without the exception 0x138, being even, would
    // turn into 0x139.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string cell_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "";
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    default:
      return value.dump();
  }
}

std::string lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t start = i;
    if (decode(text, i, cp)) {
      unicode::append(out, lower_char(cp));
    } else {
      // One invalid byte is copied and decoding resumes at the next, so FF followed by "A" gives
      // FF followed by "a".
      out += text[start];
      i = start + 1;
    }
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others gives 2 for the three bytes of
  // "aé".
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of the first character too many, never inside one: two characters of
      // "aéb" end at byte 3.
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::optional<double> decimal(std::string_view text) {
  const std::string trimmed(text::trim(text));
  if (trimmed.empty()) return std::nullopt;
  // strtod also reads hexadecimal numbers and "inf": neither is a decimal here.
  for (const char c : trimmed) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' || c == 'E' || c == '_'))
      return std::nullopt;
  }
  std::string digits;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Underscores may only group digits, as in 1_000.
    if (trimmed[i] == '_') {
      // "1_000" reads as 1000, while "_1", "1_" and "1__0" are rejected.
      const bool between = i > 0 && i + 1 < trimmed.size() &&
                           std::isdigit(static_cast<unsigned char>(trimmed[i - 1])) &&
                           std::isdigit(static_cast<unsigned char>(trimmed[i + 1]));
      if (!between) return std::nullopt;
      continue;
    }
    digits += trimmed[i];
  }
  // strtod sets errno on a range error but never clears it, so an old value would look like a
  // failure.
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(digits.c_str(), &end);
  // The character filter lets "1-2" and "1e" through; strtod stops early on them, and the end
  // check rejects them. "1e999" fails as out of range.
  if (end != digits.c_str() + digits.size() || errno == ERANGE || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> decimal_value(const Json& value) {
  // JSON booleans are not numbers here, so true gives none rather than 1.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return decimal(std::string_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace bexlo::tools::tabular
