#pragma once
// Ratcliff/Obershelp similarity ("gestalt pattern matching") over code
// points: twice the characters of the matching blocks over the characters of
// both strings. The matching blocks come from the longest common block, then
// recursively from the pieces left and right of it.
#include <string>
#include <string_view>

namespace bexlo::tools::summarize {

// A second string of at least this many characters has popular characters.
inline constexpr std::size_t kPopularityMinLength = 200;

// The ratio of `a` against `b`, in 0..1 (1 for two empty strings). It is not
// symmetric: when `b` has at least kPopularityMinLength characters, each
// character that occurs in it more than length / 100 + 1 times is popular
// (the "autojunk" rule of the common implementation). A longest block is then
// sought among runs of `b` without popular characters and afterwards widened
// at both ends by equal characters of any kind.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// The same over UTF-8 text (bytes that are not UTF-8 count as U+FFFD each).
double sequence_ratio(std::string_view a_utf8, std::string_view b_utf8);

}  // namespace bexlo::tools::summarize
