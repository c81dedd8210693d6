#pragma once
// How a table's JSON values read as text: the forms a user sees in a cell,
// a header or a colour field, and the case-blind comparison of highlight
// rules and column references.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace bexlo::tools::tabular {

// Text as written, numbers in their shortest form (2 and 2.5, 2.0 for a
// decimal two), booleans as True and False, null as empty text, lists and
// objects as JSON.
std::string cell_text(const Json& value);

// Lower case for the scripts table users write in (Latin with Turkish,
// Greek, Cyrillic); other characters pass unchanged. Invalid UTF-8 bytes
// pass unchanged too.
std::string lower(std::string_view text);

// Characters (code points) in UTF-8 text.
std::size_t char_count(std::string_view text);
// The first `count` characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

// The whole text as a finite decimal number ("12", " 1.5 ", "-3e2"), else none.
std::optional<double> decimal(std::string_view text);
// A JSON number, or a text that reads as one; none for anything else.
std::optional<double> decimal_value(const Json& value);

}  // namespace bexlo::tools::tabular
