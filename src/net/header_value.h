#pragma once
// Header values of the form `value; name=token; name="quoted \"string\""`,
// as in Content-Type and Content-Disposition.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexlo::net {

struct HeaderValue {
  std::string value;                                         // trimmed, case kept
  std::vector<std::pair<std::string, std::string>> params;  // names lower-cased, in order

  // The first parameter of that (lower-case) name.
  const std::string* param(std::string_view name) const;
};

// nullopt when a quoted string is not closed.
std::optional<HeaderValue> parse_header_value(std::string_view text);

// The lower-cased type/subtype of a Content-Type value ("" when absent).
std::string media_type(std::string_view content_type);

std::string to_lower_ascii(std::string_view text);
std::string_view trim_ascii(std::string_view text);

}  // namespace bexlo::net
