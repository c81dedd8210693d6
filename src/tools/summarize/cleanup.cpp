/*
 * Removes repetition from generated text. The public functions decode to UTF-32, so that an index
 * means one code point, run the internal versions and encode the result. deduplicate first
 * collapses loops within each line, then splits the result into sentences and drops those that
 * resemble one already kept. finalize_summary does the same and then trims an unfinished ending.
 * The functions share constants but no mutable state.
 */
#include "tools/summarize/cleanup.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "tools/summarize/sequence_ratio.h"
#include "unicode/unicode.h"

namespace bexlo::tools::summarize {
namespace {

using unicode::is_space;
using unicode::is_word_char;

// Repeats of two words are left alone: "very good very good" stays as it is. Single words have
// their own rule in collapse_stutter.
constexpr std::size_t kMinPhraseWords = 3;
constexpr std::size_t kMaxPhraseWords = 16;
// In shorter sentences a single changed word can change the meaning, so they count as duplicates
// only when their words are equal.
constexpr std::size_t kFuzzyMinWords = 7;
constexpr double kMinSequenceRatio = 0.9;
constexpr double kMinWordSetOverlap = 0.86;
constexpr std::size_t kMaxWordCountGap = 3;

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
bool is_counted_word_char(char32_t c) { return is_word_char(c) || is_apostrophe(c) || c == U'-'; }
// Words of a phrase may carry an apostrophe ("Türkiye'nin"); the hyphen
// belongs to the separators between copies.
bool is_phrase_char(char32_t c) { return is_word_char(c) || is_apostrophe(c); }
bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }
bool is_copy_separator(char32_t c) {
  return is_blank(c) || c == U',' || c == U';' || c == U':' || c == U'\u2013' || c == U'\u2014' || c == U'-';
}
bool is_sentence_end(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Compares one code point with one code point, so spellings whose lengths differ, such as "ß" and
// "ss", do not match.
bool same_ignoring_case(std::u32string_view a, std::u32string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && unicode::fold(a[i]) != unicode::fold(b[i])) return false;
  }
  return true;
}

// Whether text[at, at + piece.size()) is `piece` (case ignored) ending where a
// word ends.
template <typename WordChar>
bool copy_at(std::u32string_view text, std::size_t at, std::u32string_view piece, WordChar word_char) {
  // Checked first so that the substr below yields a full-length piece to compare.
  if (at + piece.size() > text.size()) return false;
  if (!same_ignoring_case(text.substr(at, piece.size()), piece)) return false;
  const std::size_t end = at + piece.size();
  // Without this, "the cat sat" would be found at the start of "the cat saturated".
  return end == text.size() || !word_char(text[end]);
}

// With no copy found, end stays at the starting point and count is 0.
struct Copies {
  std::size_t end;    // of the last copy, or where the search began
  std::size_t count;  // copies in a row
};

// The copies of `piece` that follow `from` directly, each behind a non-empty
// run of separators.
template <typename Separator, typename WordChar>
Copies copies_after(std::u32string_view text, std::size_t from, std::u32string_view piece, Separator separator,
                    WordChar word_char) {
  Copies copies{from, 0};
  while (true) {
    std::size_t at = copies.end;
    while (at < text.size() && separator(text[at])) ++at;
    // Touching text without a separator is not a copy. Separators skipped before a failed match
    // are not counted in end, so the caller still writes them out.
    if (at == copies.end || !copy_at(text, at, piece, word_char)) return copies;
    copies.end = at + piece.size();
    ++copies.count;
  }
}

// Keeps a match from beginning in the middle of a word.
bool starts_word(std::u32string_view text, std::size_t at, bool (*word_char)(char32_t)) {
  return at < text.size() && word_char(text[at]) && (at == 0 || !word_char(text[at - 1]));
}

// One left-to-right pass of the phrase rule.
std::u32string collapse_phrases_once(std::u32string_view line) {
  std::u32string out;
  std::size_t at = 0;
  while (at < line.size()) {
    // Separators and punctuation pass through one at a time until a word begins.
    if (!starts_word(line, at, is_phrase_char)) {
      out += line[at++];
      continue;
    }
    // The ends of up to kMaxPhraseWords words from here, one blank run apart.
    std::vector<std::size_t> word_ends;
    std::size_t p = at;
    while (word_ends.size() < kMaxPhraseWords) {
      while (p < line.size() && is_phrase_char(line[p])) ++p;
      word_ends.push_back(p);
      std::size_t q = p;
      while (q < line.size() && is_blank(line[q])) ++q;
      // Only blanks may join the words of a phrase, so a comma or full stop ends the collection.
      // Commas and dashes are allowed between copies, though, by is_copy_separator.
      if (q == p || q == line.size() || !is_phrase_char(line[q])) break;
      p = q;
    }
    bool collapsed = false;
    // Tries the longest phrase first and takes the first one that repeats. The loop does not run
    // at all when fewer than three words were collected.
    for (std::size_t words = word_ends.size(); words >= kMinPhraseWords; --words) {
      const std::size_t phrase_end = word_ends[words - 1];
      const std::u32string_view phrase = line.substr(at, phrase_end - at);
      const Copies copies = copies_after(line, phrase_end, phrase, is_copy_separator, is_phrase_char);
      if (copies.count > 0) {
        out += phrase;
        // Continues behind the last copy, which drops the copies and the separators before them.
        at = copies.end;
        collapsed = true;
        break;
      }
    }
    // Writes just the first word and moves on, so that the next word gets its turn as the start of
    // a phrase.
    if (!collapsed) {
      out.append(line.substr(at, word_ends.front() - at));
      at = word_ends.front();
    }
  }
  return out;
}

// A word followed by two or more copies of itself becomes one word.
std::u32string collapse_stutter(std::u32string_view line) {
  std::u32string out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (!starts_word(line, at, is_word_char)) {
      out += line[at++];
      continue;
    }
    std::size_t word_end = at;
    while (word_end < line.size() && is_word_char(line[word_end])) ++word_end;
    const std::u32string_view word = line.substr(at, word_end - at);
    const Copies copies = copies_after(line, word_end, word, is_space, is_word_char);
    out += word;
    // Two copies are needed because a doubled word can be intended: "very very" stays, while "no
    // no no" becomes "no". Only white space may lie between them, so "no, no, no" is kept.
    at = copies.count >= 2 ? copies.end : word_end;
  }
  return out;
}

// One pass may leave a shorter loop behind. "a b c" four times over first matches as a six-word
// phrase and becomes "a b c a b c"; the second pass makes it "a b c" and the third changes
// nothing. Each pass that changes the line shortens it, so the loop ends.
std::u32string collapse_line(std::u32string_view line) {
  std::u32string current(line);
  while (true) {
    std::u32string next = collapse_phrases_once(current);
    if (next == current) break;
    current = std::move(next);
  }
  return collapse_stutter(current);
}

std::vector<std::u32string> counted_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_counted_word_char(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_counted_word_char(text[end])) ++end;
    // Folding comes before the trimming, so the edges are measured on the folded word, whose
    // length can differ.
    std::u32string word = unicode::casefold(text.substr(at, end - at));
    auto edge = [](char32_t c) { return is_apostrophe(c) || c == U'-'; };
    std::size_t b = 0;
    std::size_t e = word.size();
    while (b < e && edge(word[b])) ++b;
    while (e > b && edge(word[e - 1])) --e;
    // A run made only of hyphens or apostrophes, such as "--", is trimmed to nothing and does not
    // count as a word.
    if (e > b) words.push_back(word.substr(b, e - b));
    at = end;
  }
  return words;
}

std::u32string joined(const std::vector<std::u32string>& words) {
  std::u32string out;
  for (const auto& word : words) {
    if (!out.empty()) out += U' ';
    out += word;
  }
  return out;
}

// Shared words divided by all different words: {a, b, c} and {b, c, d} share 2 of 4, giving 0.5.
// Order and repeats within a sentence do not matter. Two empty lists give 0.0 instead of a
// division by zero.
double word_set_overlap(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b) {
  const std::set<std::u32string> sa(a.begin(), a.end());
  const std::set<std::u32string> sb(b.begin(), b.end());
  std::size_t common = 0;
  for (const auto& word : sa) common += sb.count(word);
  const std::size_t all = sa.size() + sb.size() - common;
  return all == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(all);
}

// Goes from the cheap test to the costly ones. A sentence without words, such as "***", is never a
// duplicate, so it stays in the text.
bool near_duplicate(const std::vector<std::u32string>& candidate, const std::vector<std::u32string>& earlier) {
  if (candidate.empty() || earlier.empty()) return false;
  const std::u32string a = joined(candidate);
  const std::u32string b = joined(earlier);
  if (a == b) return true;
  if (candidate.size() < kFuzzyMinWords || earlier.size() < kFuzzyMinWords) return false;
  if (sequence_ratio(a, b) >= kMinSequenceRatio) return true;
  // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping round.
  const std::size_t gap =
      candidate.size() > earlier.size() ? candidate.size() - earlier.size() : earlier.size() - candidate.size();
  // Seven different words with one new word added share 7 of 8, or 0.875, and match; 6 of 7 is
  // 0.857 and does not. The gap limit is needed because sets hide how often a word occurs.
  return word_set_overlap(candidate, earlier) >= kMinWordSetOverlap && gap <= kMaxWordCountGap;
}

std::vector<std::u32string> sentences_of(std::u32string_view text) {
  std::vector<std::u32string> sentences;
  auto keep = [&](std::u32string_view piece) {
    const std::u32string_view s = unicode::strip(piece);
    if (!s.empty()) sentences.emplace_back(s);
  };
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t gap_end = at;
    // Line breaks are tested first because they split without any punctuation before them. In
    // "One. Two" the split happens at the space after the full stop; "3.14" has no space there and
    // stays whole.
    if (unicode::is_line_break(text[at])) {
      while (gap_end < text.size() && unicode::is_line_break(text[gap_end])) ++gap_end;
    } else if (is_space(text[at]) && at > 0 && is_sentence_end(text[at - 1])) {
      while (gap_end < text.size() && is_space(text[gap_end])) ++gap_end;
    }
    if (gap_end == at) {
      ++at;
      continue;
    }
    // The piece ends before the gap and keeps its punctuation; the next one starts behind the gap.
    keep(text.substr(start, at - start));
    start = at = gap_end;
  }
  // The text after the last gap has no split of its own and would be lost without this.
  keep(text.substr(start));
  return sentences;
}

// Text of white space alone is stripped to nothing and gives an empty result.
std::u32string deduplicate(std::u32string_view text) {
  if (text.empty()) return std::u32string(text);
  const std::u32string_view stripped = unicode::strip(text);
  std::u32string collapsed;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < stripped.size() && !unicode::is_line_break(stripped[end])) ++end;
    collapsed += collapse_line(stripped.substr(start, end - start));
    // Also protects the next statement, which reads the line break at end.
    if (end == stripped.size()) break;
    // \r\n is one line break.
    start = end + (stripped[end] == U'\r' && end + 1 < stripped.size() && stripped[end + 1] == U'\n' ? 2 : 1);
    collapsed += U'\n';
  }

  std::vector<std::vector<std::u32string>> kept_words;
  std::u32string out;
  for (const std::u32string& sentence : sentences_of(collapsed)) {
    std::vector<std::u32string> words = counted_words(sentence);
    // Compares with the kept sentences only, so a dropped one is no reference for later ones. The
    // work grows with the square of the number of sentences.
    const bool repeated = std::any_of(kept_words.begin(), kept_words.end(),
                                      [&](const auto& earlier) { return near_duplicate(words, earlier); });
    if (repeated) continue;
    kept_words.push_back(std::move(words));
    if (!out.empty()) out += U'\n';
    out += sentence;
  }
  return out;
}

}  // namespace

std::vector<std::string> normalized_words(std::string_view text) {
  std::vector<std::string> words;
  for (const auto& word : counted_words(unicode::decode(text))) words.push_back(unicode::encode(word));
  return words;
}

std::string collapse_loops(std::string_view line) { return unicode::encode(collapse_line(unicode::decode(line))); }

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& sentence : sentences_of(unicode::decode(text))) out.push_back(unicode::encode(sentence));
  return out;
}

bool is_near_duplicate(std::string_view candidate, std::string_view earlier) {
  return near_duplicate(counted_words(unicode::decode(candidate)), counted_words(unicode::decode(earlier)));
}

std::string deduplicate_generated_text(std::string_view text) {
  if (text.empty()) return std::string();
  return unicode::encode(deduplicate(unicode::decode(text)));
}

// Trims after deduplication, because dropping a sentence can change which one comes last.
std::string finalize_summary(std::string_view text, bool truncated) {
  std::u32string result = deduplicate(unicode::decode(text));
  if (truncated && !result.empty()) {
    const char32_t last = result.back();
    // A closing ellipsis counts as finished here, but it is not a place to cut in the search
    // below.
    if (!is_sentence_end(last) && last != U'\u2026') {
      for (std::size_t i = result.size(); i-- > 0;) {
        // Searches backwards, so "First point.\nSecond poi" becomes "First point.". The dot in
        // "3.14" is passed over because no white space follows it. With no sentence end at all,
        // the text is kept whole.
        if (is_sentence_end(result[i]) && (i + 1 == result.size() || is_space(result[i + 1]))) {
          result.resize(i + 1);
          break;
        }
      }
      while (!result.empty() && is_space(result.back())) result.pop_back();
    }
  }
  return unicode::encode(result);
}

}  // namespace bexlo::tools::summarize
