#include "tools/kvkk/mask.h"

#include "unicode/unicode.h"

namespace bexlo::tools::kvkk {

namespace {

char32_t comparable(char32_t c) {
  if (c == U'I' || c == U'\u0130' || c == U'\u0131') return U'i';
  return unicode::fold(c);
}

std::u32string comparable(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) c = comparable(c);
  return out;
}

}  // namespace

std::string mask_terms(std::string_view text, const std::vector<std::string>& terms) {
  const std::u32string mask = unicode::decode(kMask);
  std::u32string current = unicode::decode(text);
  for (const std::string& term_text : terms) {
    const std::u32string term = comparable(unicode::decode(term_text));
    if (term.size() < 3) continue;
    const std::u32string folded = comparable(current);
    std::u32string next;
    std::size_t copied = 0;
    for (std::size_t at = folded.find(term); at != std::u32string::npos; at = folded.find(term, at)) {
      const std::size_t end = at + term.size();
      const bool alone = (at == 0 || !unicode::is_word_char(current[at - 1])) &&
                         (end == current.size() || !unicode::is_word_char(current[end]));
      if (!alone) {
        ++at;
        continue;
      }
      next.append(current, copied, at - copied);
      next += mask;
      copied = end;
      at = end;
    }
    if (copied == 0 && next.empty()) continue;  // nothing replaced
    next.append(current, copied, std::u32string::npos);
    current = std::move(next);
  }
  return unicode::encode(current);
}

}  // namespace bexlo::tools::kvkk
