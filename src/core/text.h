#pragma once
// Small text rules shared by every layer that reads what clients send, so
// that the same input reads the same everywhere.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bexlo::text {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
bool is_blank(char c);
std::string_view trim(std::string_view text);

// An optionally signed ("+" or "-") run of decimal digits, white space around
// it allowed. A number too large for 64 bits saturates: it lies past any page
// or count either way. nullopt for anything else ("", "1.5", "3a", "--1").
std::optional<long long> whole_number(std::string_view text);

// `bytes` as valid UTF-8 without control characters: each byte that does not
// belong to a well-formed UTF-8 sequence (overlong forms and surrogates
// included) becomes U+FFFD, and C0 controls, DEL and C1 controls are dropped.
std::string clean_utf8(std::string_view bytes);

// `text` with A-Z lowered; other bytes (UTF-8 included) as they are.
std::string ascii_lower(std::string_view text);

// `message` with every absolute path in it ("/srv/data/inputs/x.pdf")
// shortened to its last component ("x.pdf"), for messages a user reads:
// where the server keeps its files is for the log alone. Addresses
// ("https://host/a") and names without a folder are kept as they are.
std::string without_paths(std::string_view message);

// Line ends as a text-mode reader sees them: "\r\n" and a lone "\r" become "\n".
std::string universal_newlines(std::string_view text);

}  // namespace bexlo::text

namespace bexlo::paths {

// True when `file` stands directly in `folder` once links and ".." are
// resolved; tools read their inputs only there, so a task cannot make a
// worker read or copy any other file.
bool directly_inside(const std::filesystem::path& folder, const std::filesystem::path& file);

}  // namespace bexlo::paths
