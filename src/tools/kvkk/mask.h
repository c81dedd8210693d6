#pragma once
// Masking of terms in a plain text: every occurrence that stands alone
// (neither preceded nor followed by a word character of any script),
// compared without regard to letter case, becomes "[MASKED]".
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::tools::kvkk {

inline constexpr std::string_view kMask = "[MASKED]";

// Terms are applied in the order given (longest first, as detection gives
// them); terms of fewer than 3 characters are left alone. Letter case is
// compared by simple case folding, with the Turkish and Latin forms of "i"
// (i, I, İ, ı) counted as one letter, so "İSTANBUL", "Istanbul" and
// "istanbul" all match. `text` is valid UTF-8.
std::string mask_terms(std::string_view text, const std::vector<std::string>& terms);

}  // namespace bexlo::tools::kvkk
