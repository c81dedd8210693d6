/*
 * Turns UTF-8 text into vocabulary ids for BERT-style models, and ids back into readable text.
 * tokenize cuts the text at never-split tokens, basic_split cleans and divides the stretches
 * between them into words, and word_pieces matches each word against the vocabulary, longest piece
 * first. Byte offsets into the caller's text and a running word index travel along, so a token can
 * be traced back to its source even after lower-casing and accent removal. Token list, special
 * flags and id map describe the same vocabulary and must change together; index builds them and
 * add_token extends them.
 */
#include "ml/wordpiece.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json.h"
#include "unicode/unicode.h"

namespace bexlo::ml {

namespace {

// U_SPACE_SEPARATOR also takes in characters such as the no-break space U+00A0 and the ideographic
// space U+3000.
bool is_bert_whitespace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' ||
         u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool is_bert_control(char32_t c) {
  // Tab and line breaks are control characters to ICU. basic_split drops controls before it looks
  // for whitespace, so without this exception "a\nb" would become the single word "ab".
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_bert_punctuation(char32_t c) {
  // All non-letter, non-digit ASCII counts ("^", "$", "`" are not Unicode
  // punctuation but BERT splits them all the same).
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Only ideograph ranges are listed. Kana and Hangul fall outside them and build up into words like
// Latin letters do.
bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::u32string from_icu(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out += static_cast<char32_t>(c);
    // UnicodeString is indexed in UTF-16 units, so a code point above U+FFFF advances by two;
    // stepping by one would read its trailing surrogate as another character.
    i += U16_LENGTH(c);
  }
  return out;
}

// Full lower-casing (Python's str.lower: "İ" becomes "i" and a combining dot).
std::u32string lower(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= U'A' && c <= U'Z') ? c + 32 : c);
  icu::UnicodeString s(static_cast<UChar32>(c));
  // The root locale keeps the result independent of the machine's settings; under a Turkish locale
  // "I" would lower to a dotless i and miss the vocabulary.
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

// Canonical decomposition with the non-spacing marks left out.
std::u32string strip_accents(const std::u32string& chars) {
  std::u32string out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  for (char32_t c : chars) {
    if (c < 0x80 || U_FAILURE(status)) {
      out += c;
      continue;
    }
    UErrorCode err = U_ZERO_ERROR;
    const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(static_cast<UChar32>(c)), err);
    for (char32_t d : U_FAILURE(err) ? std::u32string(1, c) : from_icu(decomposed)) {
      if (u_charType(static_cast<UChar32>(d)) != U_NON_SPACING_MARK) out += d;
    }
  }
  return out;
}

// The code point at utf8[i] and its length; an invalid byte reads as U+FFFD
// of length 1 (and is then dropped like BERT drops U+FFFD).
std::pair<char32_t, std::size_t> next_char(std::string_view utf8, std::size_t i) {
  const std::size_t end = std::min(utf8.size(), i + 4);
  // Tries prefixes of 1 to 4 bytes and takes the first that is valid UTF-8. For "é" (C3 A9) one
  // byte fails and two succeed, giving length 2.
  for (std::size_t n = 1; i + n <= end; ++n) {
    const std::string_view piece = utf8.substr(i, n);
    if (!unicode::first_invalid_byte(piece)) return {unicode::decode(piece)[0], n};
  }
  return {U'\uFFFD', 1};
}

}  // namespace

WordPieceOptions WordPieceOptions::from_config(const std::filesystem::path& tokenizer_config,
                                               WordPieceOptions defaults) {
  std::ifstream in(tokenizer_config, std::ios::binary);
  if (!in) throw VocabularyError("cannot read " + tokenizer_config.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  Json config;
  try {
    config = Json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw VocabularyError(tokenizer_config.string() + " is not JSON: " + e.what());
  }
  if (!config.is_object()) throw VocabularyError(tokenizer_config.string() + " is not a JSON object");
  if (auto it = config.find("do_lower_case"); it != config.end() && it->is_boolean()) defaults.lower_case = *it;
  // Three outcomes: a boolean fixes the setting, null clears it so that accent stripping follows
  // lower_case, and a missing key or other type leaves the caller's default.
  if (auto it = config.find("strip_accents"); it != config.end()) {
    if (it->is_boolean()) defaults.strip_accents = it->get<bool>();
    if (it->is_null()) defaults.strip_accents.reset();
  }
  return defaults;
}

WordPieceTokenizer::WordPieceTokenizer(const std::filesystem::path& vocab, WordPieceOptions options)
    : options_(std::move(options)) {
  std::ifstream in(vocab, std::ios::binary);
  if (!in) throw VocabularyError("cannot read the vocabulary " + vocab.string());
  for (std::string line; std::getline(in, line);) {
    // A line's zero-based position is its id, so empty lines are kept as well; skipping one would
    // shift the ids after it. The carriage return is removed so files with Windows line ends give
    // the same tokens.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    tokens_.push_back(std::move(line));
  }
  if (in.bad()) throw VocabularyError("cannot read the vocabulary " + vocab.string());
  index();
}

WordPieceTokenizer::WordPieceTokenizer(const std::vector<std::string>& tokens, WordPieceOptions options)
    : options_(std::move(options)), tokens_(tokens) {
  index();
}

// Rebuilds the lookup tables from tokens_. If a token occurs twice, the later position wins in
// ids_, while token_of still answers for both ids. special_ has to be sized before the lambda
// below marks entries in it.
void WordPieceTokenizer::index() {
  ids_.clear();
  for (std::size_t i = 0; i < tokens_.size(); ++i) ids_[tokens_[i]] = static_cast<std::int32_t>(i);
  special_.assign(tokens_.size(), false);
  // Gives the token's id, or -1 when absent, and on the way flags it as special and registers it
  // as never-split. Only [UNK] is mandatory; encode leaves out [CLS] or [SEP] when its id is -1.
  auto find = [&](const char* token) -> std::int32_t {
    auto it = ids_.find(token);
    if (it == ids_.end()) return -1;
    special_[static_cast<std::size_t>(it->second)] = true;
    if (std::find(options_.never_split.begin(), options_.never_split.end(), token) == options_.never_split.end())
      options_.never_split.emplace_back(token);
    return it->second;
  };
  unk_ = find("[UNK]");
  if (unk_ < 0) throw VocabularyError("the vocabulary has no [UNK] token");
  cls_ = find("[CLS]");
  sep_ = find("[SEP]");
  pad_ = find("[PAD]");
  mask_ = find("[MASK]");
}

// A token already present keeps its id, and its special flag can be raised here but not cleared.
// Either way it becomes never-split, so tokenize matches it in the raw text before any
// lower-casing.
std::int32_t WordPieceTokenizer::add_token(const std::string& token, bool special) {
  if (auto id = id_of(token)) {
    if (special) special_[static_cast<std::size_t>(*id)] = true;
  } else {
    tokens_.push_back(token);
    special_.push_back(special);
    ids_[token] = static_cast<std::int32_t>(tokens_.size() - 1);
  }
  if (std::find(options_.never_split.begin(), options_.never_split.end(), token) == options_.never_split.end())
    options_.never_split.push_back(token);
  return ids_.at(token);
}

std::optional<std::int32_t> WordPieceTokenizer::id_of(std::string_view token) const {
  auto it = ids_.find(std::string(token));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

const std::string& WordPieceTokenizer::token_of(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= tokens_.size())
    throw std::out_of_range("token id " + std::to_string(id) + " is outside the vocabulary");
  return tokens_[static_cast<std::size_t>(id)];
}

bool WordPieceTokenizer::is_special(std::int32_t id) const {
  // Ids outside the vocabulary count as not special, which is why decode can ask before token_of
  // does its throwing range check.
  return id >= 0 && static_cast<std::size_t>(id) < special_.size() && special_[static_cast<std::size_t>(id)];
}

// Greedy longest match: with "un" and "##able" in the vocabulary but no longer prefix, "unable"
// shrinks from the right until "un" hits, then "##able" matches the rest. spans holds one byte
// range per code point of word, so the two must have equal length.
void WordPieceTokenizer::word_pieces(const std::u32string& word,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& spans, int word_index,
                                     std::vector<WordPieceToken>& out) const {
  if (word.empty()) return;
  const WordPieceToken whole{unk_, spans.front().first, spans.back().second, word_index, false};
  // The limit counts code points after lower-casing and accent stripping, not bytes; a word
  // exactly at the limit is still split.
  if (word.size() > options_.max_chars_per_word) {
    out.push_back(whole);
    return;
  }
  const std::size_t first = out.size();
  std::string candidate;
  for (std::size_t start = 0; start < word.size();) {
    std::size_t end = word.size();
    std::optional<std::int32_t> found;
    for (; end > start; --end) {
      candidate = start > 0 ? "##" : "";
      candidate += unicode::encode(std::u32string_view(word).substr(start, end - start));
      if (auto it = ids_.find(candidate); it != ids_.end()) {
        found = it->second;
        break;
      }
    }
    if (!found) {  // a word that cannot be pieced together is unknown as a whole
      // Discards only the pieces this word has added; those of earlier words lie before first and
      // stay.
      out.resize(first);
      out.push_back(whole);
      return;
    }
    out.push_back({*found, spans[start].first, spans[end - 1].second, word_index, false});
    start = end;
  }
}

// base is where text starts within the caller's full string, so the spans refer to that string.
// word_index is shared across calls and rises only for words that are not empty.
void WordPieceTokenizer::basic_split(std::string_view text, std::size_t base, int& word_index,
                                     std::vector<WordPieceToken>& out) const {
  const bool strip = options_.strip_accents.value_or(options_.lower_case);
  std::u32string word;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  auto flush = [&] {
    if (!word.empty()) word_pieces(word, spans, word_index++, out);
    word.clear();
    spans.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = next_char(text, i);
    const std::pair<std::size_t, std::size_t> span{base + i, base + i + n};
    i += n;
    // Dropped characters do not end the word: "a", U+200B, "b" yields "ab" with a span of bytes 0
    // to 5, covering the three dropped bytes.
    if (c == 0 || c == U'\uFFFD' || is_bert_control(c)) continue;
    if (is_bert_whitespace(c)) {
      flush();
      continue;
    }
    std::u32string chars = options_.lower_case ? lower(c) : std::u32string(1, c);
    if (strip) chars = strip_accents(chars);
    // One source character may yield several here, each carrying the same span, or none if it was
    // a lone accent.
    for (char32_t d : chars) {
      if (is_bert_punctuation(d) || is_cjk(d)) {
        // The first flush ends the pending word and the second emits this character as its own
        // word, so "don't" gives "don", "'" and "t" with three consecutive word indices.
        flush();
        word = d;
        spans = {span};
        flush();
      } else {
        word += d;
        spans.push_back(span);
      }
    }
  }
  flush();
}

std::vector<WordPieceToken> WordPieceTokenizer::tokenize(std::string_view text) const {
  std::vector<WordPieceToken> out;
  int word_index = 0;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < text.size();) {
    // the longest never-split token standing at i
    const std::string* match = nullptr;
    for (const std::string& t : options_.never_split) {
      // The longest match wins whatever the list order. The comparison is by exact bytes, so
      // "[mask]" does not match "[MASK]".
      if (!t.empty() && text.substr(i, t.size()) == t && (match == nullptr || t.size() > match->size())) match = &t;
    }
    if (match == nullptr) {
      ++i;
      continue;
    }
    // In "a [MASK] b" the match is at byte 2: "a " is split first as word 0, [MASK] becomes word 1
    // with span 2 to 8, and the next segment starts at 8, which puts "b" at 9 to 10.
    basic_split(text.substr(segment, i - segment), segment, word_index, out);
    const std::int32_t id = ids_.at(*match);
    out.push_back({id, i, i + match->size(), word_index++, is_special(id)});
    i += match->size();
    segment = i;
  }
  basic_split(text.substr(segment), segment, word_index, out);
  return out;
}

std::vector<WordPieceToken> WordPieceTokenizer::encode(std::string_view text) const {
  std::vector<WordPieceToken> out;
  // The added markers stand for no text, hence the empty span and word index -1.
  if (cls_ >= 0) out.push_back({cls_, 0, 0, -1, true});
  for (const WordPieceToken& t : tokenize(text)) out.push_back(t);
  if (sep_ >= 0) out.push_back({sep_, 0, 0, -1, true});
  return out;
}

std::vector<std::int32_t> WordPieceTokenizer::encode_ids(std::string_view text) const {
  std::vector<std::int32_t> ids;
  for (const WordPieceToken& t : encode(text)) ids.push_back(t.id);
  return ids;
}

std::string WordPieceTokenizer::decode(const std::vector<std::int32_t>& ids, bool skip_special) const {
  std::string joined;
  for (std::int32_t id : ids) {
    if (skip_special && is_special(id)) continue;
    const std::string& token = token_of(id);
    // A continuation piece is glued to the text before it; at the very start there is nothing to
    // join, so its "##" stays visible.
    if (token.starts_with("##") && !joined.empty()) {
      joined += token.substr(2);
    } else {
      if (!joined.empty()) joined += ' ';
      joined += token;
    }
  }
  static const std::pair<std::string_view, std::string_view> cleanups[] = {
      {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  // The replacements run one after another over the whole string, each seeing the previous result:
  // "don ' t" becomes "don't" and "hello , world !" becomes "hello, world!". Case and accents
  // removed by tokenizing are not restored.
  for (const auto& [from, to] : cleanups) {
    std::string result;
    for (std::size_t at = 0;;) {
      const std::size_t hit = joined.find(from, at);
      if (hit == std::string::npos) {
        result += joined.substr(at);
        break;
      }
      result += joined.substr(at, hit - at);
      result += to;
      at = hit + from.size();
    }
    joined = std::move(result);
  }
  return joined;
}

}  // namespace bexlo::ml
