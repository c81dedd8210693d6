/*
 * Cleans, splits and compares Turkish speech transcripts, and derives short names from stream
 * addresses. Most public functions decode UTF-8 to code points, work on those and encode the
 * result, so positions and lengths count characters, not bytes. Comparisons rest on normalize32(),
 * which drops case and punctuation, and on sequence_ratio(); overlap trimming, stutter removal and
 * sentence deduplication build on them while returning the words as they were spoken. The
 * functions keep no state between calls: callers pass in the recent sentences and must record new
 * ones themselves. What gets removed or filtered is logged through repr(), usually shortened by
 * first_chars().
 */
#include "live/text_rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <utility>

#include "core/text.h"
#include "live/logging.h"
#include "unicode/unicode.h"

namespace bexlo::live {

namespace {

using unicode::decode;
using unicode::encode;
using unicode::is_space;
using unicode::is_word_char;
using unicode::strip;

// ASCII is decided without ICU; beyond it, decimal digits of other scripts count as well.
bool is_digit(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  return u_isdigit(static_cast<UChar32>(c)) != 0;
}
bool is_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }
bool is_closing(char32_t c) { return c == U'"' || c == U'\u201D' || c == U'\u00BB' || c == U')'; }
bool is_word_or_hyphen(char32_t c) { return c == U'-' || is_word_char(c); }

icu::UnicodeString to_icu(std::u32string_view text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

std::u32string from_icu(const icu::UnicodeString& s) {
  std::u32string out(static_cast<std::size_t>(s.countChar32()), U'\0');
  // The buffer has exactly the text's length, so ICU reports a missing terminator; that is a
  // warning, not an error, and the status can be ignored. The clamp below keeps a negative count
  // from becoming a huge size.
  UErrorCode status = U_ZERO_ERROR;
  const int32_t written = s.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// Lowers by the root locale, not by Turkish rules: "I" becomes "i" on both paths. The result can
// be longer than the input, as "İ" becomes "i" plus a combining dot. Use tr_lower() where the
// dotless ı matters.
std::u32string lower(std::u32string_view text) {
  bool ascii = true;
  for (char32_t c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::u32string out(text);
    for (char32_t& c : out)
      if (c >= U'A' && c <= U'Z') c += 32;
    return out;
  }
  icu::UnicodeString s = to_icu(text);
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

// "Evet, tamam!" becomes "evet tamam". White space is kept as it is, and a word made of
// punctuation alone becomes empty, which callers that normalise word by word have to expect.
std::u32string normalize32(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : lower(text))
    if (is_word_char(c) || is_space(c)) out += c;
  return out;
}

// Leading, trailing and repeated white space yields no empty words.
std::vector<std::u32string> split_words(std::u32string_view text) {
  std::vector<std::u32string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > begin) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

// Joins the half-open range [from, to) with single spaces; `to` must not exceed words.size(), and
// an empty range gives an empty string.
std::string join(const std::vector<std::u32string>& words, std::size_t from, std::size_t to) {
  std::u32string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += U' ';
    out += words[i];
  }
  return encode(out);
}

std::string stripped(std::u32string_view text) { return encode(strip(text)); }

// Word boundary as regular expressions have it: a word character on exactly
// one side of position `p`.
bool boundary(std::u32string_view t, std::size_t p) {
  // Both ends of the text count as non-word, so a word at the very start or end still has its
  // boundary there.
  const bool before = p > 0 && is_word_char(t[p - 1]);
  const bool after = p < t.size() && is_word_char(t[p]);
  return before != after;
}

bool starts_at(std::u32string_view t, std::size_t p, std::u32string_view what) {
  // substr throws for a position past the end, hence the first test. Near the end it returns a
  // shorter piece, which then compares unequal.
  return p <= t.size() && t.substr(p, what.size()) == what;
}

bool contains(std::u32string_view t, std::u32string_view what) { return t.find(what) != std::u32string_view::npos; }

// "altyazı" / "altyazi" (optionally "lar"), separators, then the two
// initials, each with an optional dot, optional space between them.
bool subtitle_credit_at(std::u32string_view t, std::size_t p, std::u32string_view initials) {
  // Expects lower-case text and exactly two initials; is_known_hallucination() sees to both. For
  // the initials "ab", "altyazı: a.b" matches: the stem and "ı" take 7 characters, ": " is the
  // separator, then "a", its dot and "b".
  if (!starts_at(t, p, U"altyaz")) return false;
  std::size_t i = p + 6;
  if (i >= t.size() || (t[i] != U'ı' && t[i] != U'i')) return false;
  ++i;
  const auto rest_matches = [&](std::size_t j) {
    const std::size_t sep = j;
    while (j < t.size() && (is_space(t[j]) || t[j] == U':' || t[j] == U'-')) ++j;
    // At least one separator is required, so letters directly after the stem do not count as
    // initials.
    if (j == sep || j >= t.size() || t[j] != initials[0]) return false;
    ++j;
    if (j < t.size() && t[j] == U'.') ++j;
    while (j < t.size() && is_space(t[j])) ++j;
    return j < t.size() && t[j] == initials[1];
  };
  if (starts_at(t, i, U"lar") && rest_matches(i + 3)) return true;
  return rest_matches(i);
}

// Looks for a name, a dot and a known ending that stops at a word boundary. "ornek.com.tr" matches
// at "com", because a dot follows it; "ornek.company" does not, because the word goes on.
bool web_address_at(std::u32string_view t, std::size_t p) {
  static constexpr std::array<std::u32string_view, 6> kEndings = {U"com", U"tv", U"net", U"org", U"info", U"tr"};
  if (!boundary(t, p)) return false;
  std::array<std::size_t, 2> starts = {p, p};
  std::size_t count = 0;
  if (starts_at(t, p, U"www.")) starts[count++] = p + 4;
  starts[count++] = p;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t q = starts[k];
    std::size_t r = q;
    while (r < t.size() && is_word_or_hyphen(t[r])) ++r;
    if (r == q || r >= t.size() || t[r] != U'.') continue;
    for (std::u32string_view ending : kEndings)
      if (starts_at(t, r + 1, ending) && boundary(t, r + 1 + ending.size())) return true;
  }
  return false;
}

std::u32string keep_word_chars_and_hyphens(std::u32string_view text) {
  std::u32string out;
  for (char32_t c : text)
    if (is_word_or_hyphen(c)) out += c;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The negative value marks a character that is not a hex digit; form_decode() tests for it
  // before combining two digits.
  return -1;
}

// Form decoding of a query part: "+" is a space, %XX a byte.
std::string form_decode(std::string_view text) {
  // Works on bytes, so a letter escaped as several bytes is whole again once all are decoded. A
  // "%" without two hex digits after it is copied as it stands: "a+b%20c%" gives "a b c%".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct UrlParts {
  std::string host;
  std::string path;
  std::string query;
};

// Scheme, authority, path and query as a generic URL parser splits them; an
// authority with unbalanced IPv6 brackets cannot be parsed.
std::optional<UrlParts> split_url(std::string_view url) {
  std::string_view rest = url;
  const std::size_t colon = rest.find(':');
  // A scheme has to begin with a letter, and the text before the first colon may hold just
  // letters, digits, "+", "-" and ".". Without "//" after it there is no host: "localhost:8080/x"
  // has the scheme "localhost" and the path "8080/x".
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (char c : rest.substr(0, colon))
      scheme = scheme && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (scheme) rest.remove_prefix(colon + 1);
  }
  UrlParts parts;
  std::string_view netloc;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // find_first_of returns npos when nothing follows the authority; min turns that into the full
    // length.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    netloc = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  // Anything up to the last "@" is user information and not part of the host.
  std::string_view host = netloc.substr(netloc.find('@') == std::string_view::npos ? 0 : netloc.rfind('@') + 1);
  if (host.starts_with('[')) {
    // Inside brackets the colons belong to the address: "[::1]:80" gives "::1". Otherwise the
    // first colon starts the port, which is cut off.
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, std::min(host.find(':'), host.size()));
  }
  parts.host = text::ascii_lower(host);
  // The fragment goes before the query is looked for, so a "?" behind "#" does not start one.
  rest = rest.substr(0, std::min(rest.find('#'), rest.size()));
  const std::size_t question = rest.find('?');
  parts.path = std::string(rest.substr(0, std::min(question, rest.size())));
  if (question != std::string_view::npos) parts.query = std::string(rest.substr(question + 1));
  return parts;
}

}  // namespace

std::string normalize(std::string_view text) { return encode(normalize32(decode(text))); }

// Takes the longest common run, then does the same to the left and right of it, and returns twice
// the matched characters over the total length. "abcd" and "bcde" share "bcd": 2 * 3 / 8 = 0.75.
// Two empty texts give 1.0, one empty text gives 0.
double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  std::size_t matched = 0;
  struct Range {
    std::size_t alo, ahi, blo, bhi;
  };
  // Blocks still to compare, used as a stack in place of recursion; their order does not matter,
  // since the matches are just summed.
  std::vector<Range> todo{{0, a.size(), 0, b.size()}};
  std::vector<std::size_t> previous;
  std::vector<std::size_t> current;
  while (!todo.empty()) {
    const Range r = todo.back();
    todo.pop_back();
    // Longest common run, the earliest in `a` (then in `b`) on a tie.
    const std::size_t width = r.bhi - r.blo;
    // One row of run lengths for the last character of `a` and one for the current. Column 0 stays
    // 0, so a run can begin at the left edge without a special case.
    previous.assign(width + 1, 0);
    current.assign(width + 1, 0);
    std::size_t best_i = r.alo, best_j = r.blo, best = 0;
    for (std::size_t i = r.alo; i < r.ahi; ++i) {
      for (std::size_t j = r.blo; j < r.bhi; ++j) {
        const std::size_t col = j - r.blo + 1;
        if (a[i] == b[j]) {
          const std::size_t k = previous[col - 1] + 1;
          current[col] = k;
          // The strict comparison keeps the first of equally long runs.
          if (k > best) best_i = i + 1 - k, best_j = j + 1 - k, best = k;
        } else {
          current[col] = 0;
        }
      }
      // The swapped-in row needs no clearing, because the next pass writes each of its columns
      // from 1 up.
      std::swap(previous, current);
    }
    if (best == 0) continue;
    matched += best;
    // A side is queued when both texts have something left there; otherwise nothing can match.
    if (r.alo < best_i && r.blo < best_j) todo.push_back({r.alo, best_i, r.blo, best_j});
    if (best_i + best < r.ahi && best_j + best < r.bhi) todo.push_back({best_i + best, r.ahi, best_j + best, r.bhi});
  }
  return 2.0 * static_cast<double>(matched) / static_cast<double>(total);
}

// Case and punctuation do not count: "Evet." and "evet" give 1.0. So do two texts of punctuation
// alone, as both normalise to empty.
double similarity(std::string_view a, std::string_view b) {
  return sequence_ratio(normalize32(decode(a)), normalize32(decode(b)));
}

bool ends_sentence(std::string_view text) {
  const std::u32string all = decode(text);
  const std::u32string_view t = strip(all);
  std::size_t i = t.size();
  // One closing quote or bracket may follow the mark, as in a quoted sentence.
  if (i > 0 && is_closing(t[i - 1])) --i;
  if (i == 0 || !is_mark(t[i - 1])) return false;
  const std::size_t p = i - 1;
  // A mark after a digit may belong to a number or ordinal, and one after a dot or "…" to an
  // ellipsis: "Geldi." ends a sentence, "Saat 3." and "Evet..." do not. A lone mark does.
  return p == 0 || !(is_digit(t[p - 1]) || t[p - 1] == U'.' || t[p - 1] == U'…');
}

// Cuts where white space follows a mark that has no digit before it: "Saat 3. Geldi. Gitti" gives
// "Saat 3. Geldi." and "Gitti".
std::vector<std::string> split_sentences(std::string_view text) {
  const std::u32string all = decode(text);
  const std::u32string_view t = strip(all);
  std::vector<std::string> out;
  const auto add = [&](std::u32string_view piece) {
    std::string s = stripped(piece);
    if (!s.empty()) out.push_back(std::move(s));
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (is_mark(t[i]) && (i == 0 || !is_digit(t[i - 1]))) {
      std::size_t j = i + 1;
      // A closing sign between the mark and the white space is treated as part of the separator,
      // so it appears in neither piece.
      if (j < t.size() && is_closing(t[j]) && j + 1 < t.size() && is_space(t[j + 1])) ++j;
      if (j < t.size() && is_space(t[j])) {
        add(t.substr(start, i + 1 - start));
        while (j < t.size() && is_space(t[j])) ++j;
        start = i = j;
        continue;
      }
    }
    ++i;
  }
  // The rest becomes the last piece even without a mark; add() drops it when it is empty.
  add(t.substr(start));
  return out;
}

// Cuts behind the last mark that has no digit before it, whether or not white space follows:
// "Geldi. Saat 3." gives "Geldi." and the tail "Saat 3.". Without such a mark everything is tail.
PrefixAndTail complete_prefix_and_tail(std::string_view text) {
  const std::u32string t = decode(text);
  std::size_t end = 0;
  for (std::size_t p = 0; p < t.size(); ++p) {
    if (is_mark(t[p]) && (p == 0 || !is_digit(t[p - 1]))) {
      end = p + 1;
      if (end < t.size() && is_closing(t[end])) ++end;
    }
  }
  const std::u32string_view view = t;
  return {stripped(view.substr(0, end)), stripped(view.substr(end))};
}

std::string clean_ellipsis(std::string_view text) {
  const std::u32string t = decode(text);
  // Ellipses with the white space around them become one space.
  std::u32string a;
  for (std::size_t i = 0; i < t.size();) {
    // Looks past white space first, so that the spaces before an ellipsis are replaced along with
    // it.
    std::size_t j = i;
    while (j < t.size() && is_space(t[j])) ++j;
    std::size_t k = j;
    if (k < t.size() && t[k] == U'…') {
      ++k;
    } else {
      while (k < t.size() && t[k] == U'.') ++k;
      // A single dot is a full stop, not an ellipsis, and stays.
      if (k - j < 2) k = j;
    }
    if (k > j) {
      while (k < t.size() && is_space(t[k])) ++k;
      a += U' ';
      i = k;
    } else {
      a += t[i];
      ++i;
    }
  }
  // No white space before punctuation.
  static constexpr std::u32string_view kTight = U".!?,;:%";
  // Has to follow the first pass, whose new space may now stand before a mark: "Ne...?" became "Ne
  // ?" and is "Ne?" after this.
  std::u32string b;
  for (std::size_t i = 0; i < a.size();) {
    if (is_space(a[i])) {
      std::size_t j = i;
      while (j < a.size() && is_space(a[j])) ++j;
      if (j < a.size() && kTight.find(a[j]) != std::u32string_view::npos) {
        i = j;
        continue;
      }
      b.append(a, i, j - i);
      i = j;
    } else {
      b += a[i++];
    }
  }
  // Runs of white space become one space.
  std::u32string c;
  for (std::size_t i = 0; i < b.size();) {
    if (is_space(b[i])) {
      std::size_t j = i;
      while (j < b.size() && is_space(b[j])) ++j;
      // A single white-space character is kept as it is, even a tab; two or more become one plain
      // space.
      if (j - i >= 2) {
        c += U' ';
      } else {
        c += b[i];
      }
      i = j;
    } else {
      c += b[i++];
    }
  }
  return stripped(c);
}

// Reduces a phrase of one to six words that is repeated back to back to its first copy. "ben ben
// ben gittim" becomes "ben gittim", and "çok güzel çok güzel oldu" becomes "çok güzel oldu". Texts
// under three words come back unchanged, so a plain "evet evet" survives.
std::string collapse_stutter(std::string_view text) {
  const std::vector<std::u32string> words = split_words(decode(text));
  if (words.size() < 3) return std::string(text);
  std::vector<std::u32string> norm;
  norm.reserve(words.size());
  for (const auto& w : words) norm.push_back(normalize32(w));
  std::vector<std::u32string> kept;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::size_t remaining = words.size() - i;
    // A phrase has to fit twice into the remaining words, hence the half.
    const std::size_t longest = std::min<std::size_t>(6, remaining / 2);
    bool collapsed = false;
    // Shorter phrases go first: "ben ben ben ben" is one word four times, not "ben ben" twice.
    for (std::size_t len = 1; len <= longest; ++len) {
      bool empty_word = false;
      for (std::size_t t = 0; t < len; ++t) empty_word = empty_word || norm[i + t].empty();
      // Words of punctuation alone normalise to empty and would all compare equal, so phrases
      // holding one are left out.
      if (empty_word) continue;
      std::size_t count = 1;
      std::size_t j = i + len;
      while (j + len <= words.size() && std::equal(norm.begin() + static_cast<std::ptrdiff_t>(i),
                                                   norm.begin() + static_cast<std::ptrdiff_t>(i + len),
                                                   norm.begin() + static_cast<std::ptrdiff_t>(j))) {
        ++count;
        j += len;
      }
      if (count >= 2) {
        // The copy keeps its own spelling, case and punctuation; the normalised words serve for
        // comparing.
        for (std::size_t t = 0; t < len; ++t) kept.push_back(words[i + t]);
        logger("pipeline")->info("  Ardışık tekrar temizlendi: {}x {}", count, repr(join(words, i, i + len)));
        i = j;
        collapsed = true;
        break;
      }
    }
    if (!collapsed) kept.push_back(words[i++]);
  }
  return join(kept, 0, kept.size());
}

std::string tr_lower(std::string_view text) {
  std::u32string t = decode(text);
  for (char32_t& c : t) {
    // Both capitals are mapped before the general lowering, which would turn "I" into "i" and "İ"
    // into two characters. "ISI" becomes "ısı".
    if (c == U'İ') c = U'i';
    if (c == U'I') c = U'ı';
  }
  return encode(lower(t));
}

// Raises the first letter and skips quotes or other signs before it. A digit that comes first, or
// a first letter that is not lower case, leaves the text unchanged: "3 kişi" stays as it is.
std::string capitalize_first(std::string_view text) {
  std::u32string t = decode(text);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<UChar32>(t[i]);
    if (is_digit(t[i])) return std::string(text);
    if (!u_isalpha(c)) continue;
    if (!u_islower(c)) return std::string(text);
    std::u32string upper;
    // The root locale would make this a plain "I"; Turkish needs the dotted capital.
    if (t[i] == U'i') {
      upper = U"İ";
    } else {
      icu::UnicodeString s(c);
      s.toUpper(icu::Locale::getRoot());
      upper = from_icu(s);
    }
    // The replacement may be longer than one character, as "ß" becomes "SS".
    t.replace(i, 1, upper);
    return encode(t);
  }
  return std::string(text);
}

bool is_known_hallucination(std::string_view text, std::string_view subtitler_initials) {
  // The phrases below are in Turkish lower case, so the text has to be lowered by the same rules
  // before the search.
  const std::u32string t = decode(tr_lower(text));
  const std::u32string initials = decode(tr_lower(subtitler_initials));
  bool hit = contains(t, U"izlediğiniz için teşekkür") || contains(t, U"abone olmayı unutmayın") ||
             contains(t, U"bildirimleri aç");
  // Tries each position and stops at the first hit; one hit condemns the whole text. The credit
  // check is skipped unless there are exactly two initials, and "abone ol" has to stand as whole
  // words, so "abone olun" is not caught by it.
  for (std::size_t p = 0; !hit && p < t.size(); ++p) {
    hit = (initials.size() == 2 && subtitle_credit_at(t, p, initials)) ||
          (starts_at(t, p, U"abone ol") && boundary(t, p) && boundary(t, p + 8)) || web_address_at(t, p);
  }
  if (hit) logger("pipeline")->warn("Bilinen halüsinasyon filtrelendi: {}", repr(first_chars(text, 60)));
  return hit;
}

// Finds the longest run of words that both ends the reference and begins the text, and removes it
// from the text. After "bugün hava çok güzel", the text "Çok güzel, değil mi" loses 2 words and
// leaves "değil mi". With no match the text comes back untouched with a count of 0.
OverlapTrim trim_overlap_prefix(std::string_view text, std::string_view reference, std::size_t min_words) {
  constexpr std::size_t kMaxWords = 8;
  OverlapTrim none{std::string(text), 0};
  if (text.empty() || reference.empty()) return none;
  std::vector<std::u32string> ref = split_words(normalize32(decode(reference)));
  // The overlap is sought at the reference's end, so the last eight words are the ones to keep.
  if (ref.size() > kMaxWords) ref.erase(ref.begin(), ref.end() - kMaxWords);
  if (ref.size() < 2) return none;
  const std::vector<std::u32string> words = split_words(decode(text));
  std::vector<std::u32string> head;
  for (std::size_t i = 0; i < words.size() && i < kMaxWords; ++i) head.push_back(normalize32(words[i]));
  // Longest first, so the first match is the best. The lower bound of at least 1 also keeps the
  // unsigned counter from wrapping below zero.
  for (std::size_t k = std::min(ref.size(), head.size()); k >= std::max<std::size_t>(min_words, 1); --k) {
    bool all = true;
    // Words need not be identical, as two recognitions of the same audio can differ: "geldim" and
    // "geldin" share 5 of 6 letters, 10 / 12 = 0.83, and pass.
    for (std::size_t t = 0; t < k && all; ++t) all = sequence_ratio(ref[ref.size() - k + t], head[t]) >= 0.8;
    if (all) return {join(words, k, words.size()), k};
  }
  return none;
}

std::string apply_overlap_trim(std::string_view text, std::string_view last_commit_tail,
                               const std::deque<std::string>& recent_sentences) {
  std::string current(text);
  // What remains after a trim can begin with another repeat, so the search runs again, at most
  // three times.
  for (int pass = 0; pass < 3; ++pass) {
    OverlapTrim best{current, 0};
    const OverlapTrim by_tail = trim_overlap_prefix(current, last_commit_tail, 2);
    if (by_tail.removed_words > best.removed_words) best = by_tail;
    // Goes from the newest sentence back and asks for three matching words where the committed
    // tail needs two. The strict comparison gives ties to the tail, then to the newer sentence.
    for (auto it = recent_sentences.rbegin(); it != recent_sentences.rend(); ++it) {
      OverlapTrim by_sentence = trim_overlap_prefix(current, *it, 3);
      if (by_sentence.removed_words > best.removed_words) best = std::move(by_sentence);
    }
    if (best.removed_words == 0) break;
    const std::vector<std::u32string> words = split_words(decode(current));
    logger("pipeline")
        ->info("  Örtüşme temizlendi: {} kaldırıldı", repr(first_chars(join(words, 0, best.removed_words), 50)));
    current = std::move(best.text);
  }
  return current;
}

// Any one of three tests is enough: nearly equal text, many shared three-word groups, or a shared
// opening in otherwise similar sentences.
bool repeats_sentence(std::string_view sentence, std::string_view other) {
  const double ratio = similarity(sentence, other);
  if (ratio >= 0.96) return true;
  const std::vector<std::u32string> a = split_words(normalize32(decode(sentence)));
  const std::vector<std::u32string> b = split_words(normalize32(decode(other)));
  const auto trigrams = [](const std::vector<std::u32string>& w) {
    std::set<std::u32string> out;
    // The separator keeps word limits apart; without it "ab c" and "a bc" would give the same
    // group.
    for (std::size_t i = 0; i + 3 <= w.size(); ++i) out.insert(w[i] + U'\x1F' + w[i + 1] + U'\x1F' + w[i + 2]);
    return out;
  };
  const std::set<std::u32string> ta = trigrams(a);
  const std::set<std::u32string> tb = trigrams(b);
  const std::size_t smaller = std::min(ta.size(), tb.size());
  // The share is taken of the smaller set, so a sentence contained in a longer one is recognised.
  // With 3 groups, 2 shared are enough (0.67); with 4 it takes 3, since 2 give 0.5.
  if (smaller >= 3) {
    std::size_t shared = 0;
    for (const auto& g : ta) shared += tb.count(g);
    if (shared >= 2 && static_cast<double>(shared) / static_cast<double>(smaller) >= 0.66) return true;
  }
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t equal = 0;
  while (equal < shorter && a[equal] == b[equal]) ++equal;
  // For a shorter sentence of 5 words, 3 equal opening words are just enough (0.60); for 6 words
  // it takes 4.
  return shorter >= 3 && equal >= 3 && static_cast<double>(equal) / static_cast<double>(shorter) >= 0.60 &&
         ratio >= 0.80;
}

std::vector<std::string> dedupe_sentences(const std::vector<std::string>& sentences,
                                          const std::deque<std::string>& recent_sentences) {
  std::vector<std::string> pool(recent_sentences.begin(), recent_sentences.end());
  std::vector<std::string> kept;
  for (const std::string& s : sentences) {
    // Short replies are often said again on purpose, so under 12 normalised characters nothing is
    // dropped: "Teşekkürler." has 11 and is kept each time.
    const bool long_enough = normalize32(decode(s)).size() >= 12;
    const bool repeated = long_enough && std::any_of(pool.begin(), pool.end(),
                                                     [&](const std::string& p) { return repeats_sentence(s, p); });
    if (repeated) {
      logger("pipeline")->info("  Cümle tekrarı atlandı: {}", repr(first_chars(s, 50)));
      continue;
    }
    kept.push_back(s);
    // Kept sentences join the local pool, so a repeat within the same batch is found as well.
    pool.push_back(s);
  }
  return kept;
}

PrefixAndTail split_at_last_sentence(std::string_view text) {
  const std::u32string t = decode(text);
  const std::u32string_view view = t;
  // Walks back from the end; decrementing inside the condition lets the unsigned index reach 0
  // without wrapping. "Geldim. Sonra" gives "Geldim." and "Sonra".
  for (std::size_t p = t.size(); p-- > 0;) {
    if (is_mark(t[p]) && (p + 1 == t.size() || t[p + 1] != U'.'))
      return {stripped(view.substr(0, p + 1)), stripped(view.substr(p + 1))};
  }
  // Without a mark all text is the prefix, the reverse of complete_prefix_and_tail().
  return {stripped(view), ""};
}

std::vector<std::string> parse_numbered(std::string_view reply) {
  const std::u32string all = decode(reply);
  const std::u32string_view t = strip(all);
  // Pieces begin after each line feed that is followed by digits and ".".
  std::vector<std::u32string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != U'\n') continue;
    std::size_t j = i + 1;
    while (j < t.size() && is_digit(t[j])) ++j;
    // A line without a number continues the item above it: "1. Bir", "devam", "2. İki" on three
    // lines give two items, the first holding a line feed.
    if (j > i + 1 && j < t.size() && t[j] == U'.') {
      pieces.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(t.substr(start));
  std::vector<std::string> out;
  for (std::u32string_view piece : pieces) {
    std::u32string_view s = strip(piece);
    std::size_t j = 0;
    while (j < s.size() && is_digit(s[j])) ++j;
    // Text before the first number, such as an introduction, is dropped. The numbers themselves
    // are not compared; items come in the order of the reply, and a number with nothing behind it
    // yields an empty item.
    if (j == 0 || j >= s.size() || s[j] != U'.') continue;
    out.push_back(stripped(s.substr(j + 1)));
  }
  return out;
}

// Takes the first run of at least six word characters or hyphens behind "v=" or the short host
// name: "watch?v=abc123&t=5" gives "abc123". A shorter run is passed over and the search goes on.
std::string broadcast_video_id(std::string_view url) {
  const std::u32string t = decode(url);
  for (std::size_t p = 0; p < t.size(); ++p) {
    std::size_t q = 0;
    if (starts_at(t, p, U"v=")) {
      q = p + 2;
    } else if (starts_at(t, p, U"youtu.be/")) {
      q = p + 9;
    } else {
      continue;
    }
    std::size_t r = q;
    while (r < t.size() && is_word_or_hyphen(t[r])) ++r;
    if (r - q >= 6) return encode(std::u32string_view(t).substr(q, r - q));
  }
  return "yayin";
}

std::string address_short_name(std::string_view url) {
  if (const std::optional<UrlParts> parts = split_url(url)) {
    std::string candidate;
    if (parts->host.find("youtu.be") != std::string::npos) {
      std::string_view path = parts->path;
      while (path.starts_with('/')) path.remove_prefix(1);
      candidate = std::string(path.substr(0, std::min(path.find('/'), path.size())));
    } else {
      std::string_view query = parts->query;
      while (!query.empty() && candidate.empty()) {
        const std::size_t amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        // The last pair has no "&" behind it; min stops the removal at the end of the query.
        query.remove_prefix(std::min(amp + 1, query.size()));
        const std::size_t eq = pair.find('=');
        // Pairs without a value are skipped, so an empty "v=" does not hide a later one that is
        // filled.
        if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
        if (form_decode(pair.substr(0, eq)) == "v") candidate = form_decode(pair.substr(eq + 1));
      }
    }
    // Filtering comes after the decoding, so escaped slashes or dots cannot get into the name.
    const std::u32string cleaned = keep_word_chars_and_hyphens(decode(candidate));
    if (!cleaned.empty()) return encode(std::u32string_view(cleaned).substr(0, 20));
  }
  // With no usable id the name is made from the last 20 permitted characters of the whole address.
  const std::u32string cleaned = keep_word_chars_and_hyphens(decode(url));
  if (cleaned.empty()) return "yayin";
  return encode(std::u32string_view(cleaned).substr(cleaned.size() > 20 ? cleaned.size() - 20 : 0));
}

std::string repr(std::string_view text) {
  // Double quotes are used when the text holds a single quote but no double one, which saves
  // escaping; with both kinds, single quotes enclose and the inner ones are escaped.
  const bool single = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char q = single ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
    if (c == '\\' || c == q) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  out += q;
  return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
  // Cutting by code points keeps a multi-byte letter whole, which a byte cut could split.
  const std::u32string t = decode(text);
  return encode(std::u32string_view(t).substr(0, std::min(n, t.size())));
}

}  // namespace bexlo::live
