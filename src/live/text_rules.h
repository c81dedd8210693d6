#pragma once
// Text rules of the live transcription pipeline: comparing, splitting and
// cleaning what the recogniser returns for overlapping audio windows. UTF-8
// in and out; every rule about characters works on code points.
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::live {

// Unicode lower case, then every character that is neither a word character
// (letter, digit, underscore) nor white space deleted.
std::string normalize(std::string_view text);

// Ratcliff/Obershelp ratio 2*M/T of the two normalised texts, without any
// junk or popularity heuristic; two empty texts are alike (1.0).
double similarity(std::string_view a, std::string_view b);
// The same ratio of two code point sequences taken as they are.
double sequence_ratio(std::u32string_view a, std::u32string_view b);

// The stripped text ends with ".", "!" or "?" (then at most one closing
// quote or parenthesis), and that mark does not follow a digit, "." or "…":
// 'Geldi.' ends a sentence, 'Saat 15.' and 'Evet...' do not.
bool ends_sentence(std::string_view text);

// Stripped, split after every ".", "!" or "?" not following a digit that is
// followed (after at most one closing mark, which goes) by white space.
std::vector<std::string> split_sentences(std::string_view text);

struct PrefixAndTail {
  std::string complete;
  std::string tail;
};
// Up to and including the last sentence mark (and its closing mark), and the
// rest; both stripped. Without a mark everything is tail.
PrefixAndTail complete_prefix_and_tail(std::string_view text);

// "..", "...", "…" with the space around them become one space; no space
// before . ! ? , ; : %; white-space runs become one space; stripped.
std::string clean_ellipsis(std::string_view text);

// Directly repeated blocks of 1 to 6 words keep only their first occurrence
// ('şu şu şu şu konu' -> 'şu konu'). Texts of fewer than 3 words unchanged.
std::string collapse_stutter(std::string_view text);

// Turkish lower case: "İ" -> "i", "I" -> "ı", then Unicode lower case.
std::string tr_lower(std::string_view text);

// Upper-cases the first letter when it is lower case ("i" -> "İ"); a text
// whose first letter or digit is a digit or a capital stays as it is.
std::string capitalize_first(std::string_view text);

// Subtitle credits (with the subtitler's two initials, e.g. "MK"), channel
// calls to action and web addresses that the model invents from its
// training material. A hit is logged.
bool is_known_hallucination(std::string_view text, std::string_view subtitler_initials);

struct OverlapTrim {
  std::string text;
  std::size_t removed_words = 0;
};
// Removes the new text's first k words (k from min(8, both word counts) down
// to `min_words`) when they match the reference's last k words one by one
// with word similarity 0.8 or more.
OverlapTrim trim_overlap_prefix(std::string_view text, std::string_view reference, std::size_t min_words);

// Up to 3 passes of prefix trimming against the last commit tail (2 words at
// least) and the recent sentences, newest first (3 words at least); the
// reference removing most wins, the earlier on a tie.
std::string apply_overlap_trim(std::string_view text, std::string_view last_commit_tail,
                               const std::deque<std::string>& recent_sentences);

// One sentence repeats another: similarity 0.96 or more; or most of their
// word trigrams shared (a rebuilt sentence with a few broken words); or the
// same leading words and a similar text (a restart with another ending).
bool repeats_sentence(std::string_view sentence, std::string_view other);

// The sentences that do not repeat the recent ones nor an earlier one of the
// list (short sentences under 12 normalised characters always stay); each
// dropped sentence is logged.
std::vector<std::string> dedupe_sentences(const std::vector<std::string>& sentences,
                                          const std::deque<std::string>& recent_sentences);

// Split at the last ".", "!" or "?" not followed by another "."; without one
// the complete part is the whole text, stripped, and the tail is empty.
PrefixAndTail split_at_last_sentence(std::string_view text);

// A numbered reply ("1. ...\n2. ...") as its entries in reply order; pieces
// not starting with a number are left out.
std::vector<std::string> parse_numbered(std::string_view reply);

// The identifier part of a broadcast address: the first "v=" or "youtu.be/"
// followed by 6 or more word characters or hyphens; "yayin" without one.
std::string broadcast_video_id(std::string_view url);

// The short name of an address for a transcript file name: the short-link
// path or the "v" parameter, else the address's last 20 word characters and
// hyphens, else "yayin".
std::string address_short_name(std::string_view url);

// Python-like quoting of a text for log lines: 'text'.
std::string repr(std::string_view text);
// The first `n` code points of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace bexlo::live
