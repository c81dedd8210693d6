#pragma once
// Repetition clean-up of what a small local model writes: it tends to loop
// over a phrase, stutter a word, or say the same sentence twice in slightly
// different words.
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::tools::summarize {

// Words for counting and comparing: maximal runs of letters, digits,
// underscores, apostrophes (' and ’) and hyphens, case-folded, with
// apostrophes and hyphens stripped from both ends; empty ones dropped.
std::vector<std::string> normalized_words(std::string_view text);

// Within one line: a phrase of 3 to 16 words followed directly by copies of
// itself (behind separators of spaces, tabs, , ; : – — -, letter case
// ignored) keeps only its first occurrence, until nothing changes; then a
// word followed by two or more copies of itself becomes one word.
std::string collapse_loops(std::string_view line);

// Splits at white space after ".", "!" or "?" and at runs of line breaks;
// pieces stripped, empty ones dropped.
std::vector<std::string> split_sentences(std::string_view text);

// Whether `candidate` says again what `earlier` said: the same normalised
// words, or (both with at least 7 words) a sequence ratio of at least 0.9,
// or a word-set overlap of at least 0.86 with at most 3 words' difference.
bool is_near_duplicate(std::string_view candidate, std::string_view earlier);

// Strips, collapses loops line by line, splits into sentences, drops each
// near duplicate of a sentence kept before it, and joins the rest one per
// line. Empty text comes back as it is.
std::string deduplicate_generated_text(std::string_view text);

// deduplicate_generated_text, and for output that the token limit cut off
// (`truncated`) without a final ".", "!", "?" or "…": cut after the last
// sentence end (".", "!" or "?" before white space or the end), if any.
std::string finalize_summary(std::string_view text, bool truncated);

}  // namespace bexlo::tools::summarize
