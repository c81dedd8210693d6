#pragma once
// The table plan a language model writes: finding the JSON object
// in its answer and checking its shape before a workbook is built from it.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::tabular {

// An answer that is not a usable plan; its message is what the
// model is told when it is asked to repair its answer.
class SpecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kMaxHeaders = 256;
inline constexpr std::size_t kMaxRows = 10000;
inline constexpr std::size_t kMaxHighlightRules = 50;
inline constexpr std::size_t kMaxNumberFormatLength = 64;
inline constexpr std::size_t kMaxSheetNameLength = 31;

// The first JSON object in a model's answer, Markdown fences and prose
// around it allowed, in strict JSON or the looser form small models write
// (single quotes, True, False, None). Throws SpecError.
Json extract_json_object(std::string_view answer);

// Python-style literal syntax: JSON plus single-quoted strings, True, False,
// None and trailing commas. Throws SpecError on anything else.
Json parse_relaxed(std::string_view text);

struct TableSpec {
  std::string sheet_name;
  std::string title;
  std::vector<std::string> headers;
  std::vector<std::vector<Json>> rows;  // each exactly headers.size() cells
  Json styles = Json::object();

  // {"sheet_name", "title", "headers", "rows", "styles"}
  Json to_json() const;
};

// Checks and completes the shape (object rows to lists, short rows padded
// with nulls, sheet name made safe); never changes a value. Throws SpecError.
TableSpec normalize_table_spec(const Json& spec);

// A usable sheet name from whatever the model wrote.
std::string safe_sheet_name(const Json& value);

// Six upper-case hexadecimal digits from "#4f46e5", "FF4F46E5" and the like;
// `fallback` for anything else.
std::string normalize_color(const Json& value, const std::string& fallback);

// The 0-based column a reference names: a column number from 1, a header's
// text (exact or ignoring case, first match), or a column number as text.
std::optional<std::size_t> column_index(const Json& reference, const std::vector<std::string>& headers);

}  // namespace bexlo::tools::tabular
