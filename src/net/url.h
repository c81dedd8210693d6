#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bexlo::net {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes; nullopt when an escape is cut short or not hex.
std::optional<std::string> percent_decode(std::string_view text);

// Splits "a=1&b=x%20y&flag" into pairs in order ("flag" gets ""). '+' means a
// space and %XX escapes are decoded; a broken escape is kept as written.
QueryParams parse_query(std::string_view query);

// Percent-encodes every byte outside RFC 5987's attr-char set, for
// `filename*=UTF-8''...` values.
std::string percent_encode_attr(std::string_view text);

}  // namespace bexlo::net
