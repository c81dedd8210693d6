#pragma once
// Code point helpers for the language tools: text is UTF-8, but
// lengths, words and case are matters of characters, not bytes.
#include <optional>
#include <string>
#include <string_view>

namespace bexlo::unicode {

// Each byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view text);
// Appends `c` to `out` as UTF-8.
void append(std::string& out, char32_t c);
// The offset of the first byte that is not part of well-formed UTF-8.
std::optional<std::size_t> first_invalid_byte(std::string_view utf8);

// A letter or a numeric character of any script, or an underscore.
bool is_word_char(char32_t c);
// White space as Unicode has it (spaces, line and paragraph separators, the
// ASCII controls tab to carriage return and the file to unit separators).
bool is_space(char32_t c);
bool is_line_break(char32_t c);

// One-to-one case folding of a character, for comparisons that ignore case.
char32_t fold(char32_t c);
// Full Unicode case folding ("Straße" and "STRASSE" fold alike).
std::u32string casefold(std::u32string_view text);
// Lower case the Turkish way: "I" becomes "ı" and "İ" becomes "i", then every
// other character takes its full Unicode lower case. Invalid UTF-8 bytes
// become U+FFFD.
std::string tr_lower(std::string_view utf8);

std::u32string_view strip(std::u32string_view text);

}  // namespace bexlo::unicode
