#include "tools/kvkk/sensitive.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "unicode/unicode.h"

namespace bexlo::tools::kvkk {

namespace {

using unicode::is_space;
using unicode::is_word_char;

bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) { return is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The patterns read characters, not bytes: matches are found on the decoded
// text and given back as UTF-8.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(unicode::decode(text)) {}
  std::size_t size() const { return s_.size(); }
  char32_t at(std::size_t i) const { return i < s_.size() ? s_[i] : 0; }
  bool word_at(std::size_t i) const { return i < s_.size() && is_word_char(s_[i]); }
  bool word_before(std::size_t i) const { return i > 0 && is_word_char(s_[i - 1]); }
  std::string slice(std::size_t begin, std::size_t end) const {
    return unicode::encode(std::u32string_view(s_).substr(begin, end - begin));
  }
  std::size_t skip(std::size_t i, bool (*pred)(char32_t)) const {
    while (i < s_.size() && pred(s_[i])) ++i;
    return i;
  }

 private:
  std::u32string s_;
};

// White space inside one number stays on its line: a number at a line's end
// must not take the line break and the next line's first word with it (line
// ends as Python's str.splitlines breaks at them).
bool inline_space(char32_t c) { return is_space(c) && !unicode::is_line_break(c); }
bool space_or_hyphen(char32_t c) { return c == U'-' || inline_space(c); }
bool card_separator(char32_t c) { return c == U' ' || c == U'-'; }

// Exactly `n` ASCII digits at i: the position after them, or npos.
std::size_t digits(const Scanner& s, std::size_t i, int n) {
  for (int k = 0; k < n; ++k, ++i) {
    if (!is_digit(s.at(i))) return std::string::npos;
  }
  return i;
}

// The phone pattern after its optional country prefix, from i: the end of
// the match or npos.
std::size_t phone_rest(const Scanner& s, std::size_t i) {
  i = s.skip(i, space_or_hyphen);
  if (s.at(i) == U'(') ++i;
  if (s.at(i) != U'5') return std::string::npos;
  i = digits(s, i + 1, 2);
  if (i == std::string::npos) return i;
  if (s.at(i) == U')') ++i;
  for (int n : {3, 2, 2}) {
    i = digits(s, s.skip(i, space_or_hyphen), n);
    if (i == std::string::npos) return i;
  }
  return s.word_at(i) ? std::string::npos : i;
}

}  // namespace

Keys Keys::all() {
  Keys k;
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) k.add(static_cast<Key>(i));
  return k;
}

Keys parse_options(const Json& options) {
  Json list = options;
  if (options.is_string()) {
    list = Json::parse(options.get<std::string>(), nullptr, /*allow_exceptions=*/false);
  }
  Keys keys;
  if (list.is_array()) {
    for (const Json& entry : list) {
      if (!entry.is_string()) continue;
      const auto name = entry.get<std::string>();
      for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
        if (kKeyNames[i] == name) keys.add(static_cast<Key>(i));
      }
    }
  }
  return keys.empty() ? Keys::all() : keys;
}

bool is_valid_tc(std::string_view d) {
  if (d.size() != 11 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; }) || d[0] == '0')
    return false;
  auto v = [&](int k) { return d[static_cast<std::size_t>(k - 1)] - '0'; };
  const int odd = v(1) + v(3) + v(5) + v(7) + v(9);
  const int even = v(2) + v(4) + v(6) + v(8);
  const int tenth = ((odd * 7 - even) % 10 + 10) % 10;
  if (v(10) != tenth) return false;
  int sum = 0;
  for (int k = 1; k <= 10; ++k) sum += v(k);
  return v(11) == sum % 10;
}

std::vector<std::string> find_tc(std::string_view text) {
  const Scanner s(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.at(i) < U'1' || s.at(i) > U'9' || s.word_before(i)) {
      ++i;
      continue;
    }
    std::string number(1, static_cast<char>(s.at(i)));
    std::size_t end = i + 1;
    while (number.size() < 11) {
      const std::size_t next = s.skip(end, inline_space);
      if (!is_digit(s.at(next))) break;
      number += static_cast<char>(s.at(next));
      end = next + 1;
    }
    if (number.size() == 11 && !s.word_at(end)) {
      if (is_valid_tc(number)) out.push_back(s.slice(i, end));
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<std::string> find_phones(std::string_view text) {
  const Scanner s(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t end = std::string::npos;
    // the country prefix as the pattern tries it: "+90", "90", "0", none
    if (s.at(i) == U'+' && s.at(i + 1) == U'9' && s.at(i + 2) == U'0') end = phone_rest(s, i + 3);
    if (end == std::string::npos && s.at(i) == U'9' && s.at(i + 1) == U'0') end = phone_rest(s, i + 2);
    if (end == std::string::npos && s.at(i) == U'0') end = phone_rest(s, i + 1);
    if (end == std::string::npos) end = phone_rest(s, i);
    if (end == std::string::npos) {
      ++i;
      continue;
    }
    out.push_back(s.slice(i, end));
    i = end;
  }
  return out;
}

std::vector<std::string> find_emails(std::string_view text) {
  const Scanner s(text);
  auto local = [](char32_t c) { return is_ascii_alnum(c) || c == U'_' || c == U'.' || c == U'+' || c == U'-'; };
  auto label = [](char32_t c) { return is_ascii_alnum(c) || c == U'-'; };
  auto tail = [](char32_t c) { return is_ascii_alnum(c) || c == U'-' || c == U'.'; };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (!local(s.at(i))) {
      ++i;
      continue;
    }
    std::size_t at = i;
    while (at < s.size() && local(s.at(at))) ++at;
    // every start inside this run ends at the same place: decide once
    if (s.at(at) != U'@') {
      i = at;
      continue;
    }
    std::size_t dot = at + 1;
    while (dot < s.size() && label(s.at(dot))) ++dot;
    std::size_t end = dot + 1;
    while (end < s.size() && tail(s.at(end))) ++end;
    if (dot == at + 1 || s.at(dot) != U'.' || end == dot + 1) {
      i = at;
      continue;
    }
    out.push_back(s.slice(i, end));
    i = end;
  }
  return out;
}

std::vector<std::string> find_cards(std::string_view text) {
  const Scanner s(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    if (!is_digit(s.at(i)) || s.word_before(i)) {
      ++i;
      continue;
    }
    // each digit and the separators after it, as many as 16
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // digit position, end of its separators
    for (std::size_t p = i; groups.size() < 16 && is_digit(s.at(p));) {
      const std::size_t end = s.skip(p + 1, card_separator);
      groups.emplace_back(p, end);
      p = end;
    }
    std::size_t match = std::string::npos;
    // as many digits as possible, then as many separators, backing off until
    // the run ends before a non-word character
    for (std::size_t n = groups.size(); n >= 13 && match == std::string::npos; --n) {
      for (std::size_t end = groups[n - 1].second; end > groups[n - 1].first; --end) {
        if (!s.word_at(end)) {
          match = end;
          break;
        }
      }
    }
    if (match == std::string::npos) {
      ++i;
      continue;
    }
    out.push_back(s.slice(i, match));
    i = match;
  }
  return out;
}

std::vector<std::string> find_ibans(std::string_view text) {
  const Scanner s(text);
  auto body = [](char32_t c) { return is_ascii_alnum(c) || c == U'-' || inline_space(c); };
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    const char32_t t = s.at(i), r = s.at(i + 1);
    if (!((t == U'T' || t == U't') && (r == U'R' || r == U'r')) || s.word_before(i)) {
      ++i;
      continue;
    }
    const std::size_t check = digits(s, s.skip(i + 2, inline_space), 2);
    std::size_t match = std::string::npos;
    if (check != std::string::npos) {
      std::size_t longest = check;
      while (longest < s.size() && longest - check < 32 && body(s.at(longest))) ++longest;
      for (std::size_t end = longest; end >= check + 20; --end) {
        if (!s.word_at(end)) {
          match = end;
          break;
        }
      }
    }
    if (match == std::string::npos) {
      ++i;
      continue;
    }
    out.push_back(s.slice(i, match));
    i = match;
  }
  return out;
}

std::vector<std::string> recogniser_chunks(std::string_view text) {
  const std::u32string s = unicode::decode(text);
  std::vector<std::string> chunks;
  std::u32string chunk;
  int words = 0;
  for (std::size_t i = 0; i < s.size();) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i == s.size()) break;
    std::size_t end = i;
    while (end < s.size() && !is_space(s[end])) ++end;
    if (words > 0) chunk += U' ';
    chunk.append(s, i, end - i);
    i = end;
    if (++words == 200) {
      chunks.push_back(unicode::encode(chunk));
      chunk.clear();
      words = 0;
    }
  }
  if (words > 0) chunks.push_back(unicode::encode(chunk));
  return chunks;
}

std::vector<std::string> find_sensitive_terms(std::string_view text, const Keys& keys,
                                              const RecogniserSource& recogniser) {
  std::set<std::string> found;
  auto add_all = [&](const std::vector<std::string>& terms) { found.insert(terms.begin(), terms.end()); };
  if (keys.has(Key::tc)) add_all(find_tc(text));
  if (keys.has(Key::phone)) add_all(find_phones(text));
  if (keys.has(Key::email)) add_all(find_emails(text));
  if (keys.has(Key::cc)) add_all(find_cards(text));
  if (keys.has(Key::iban)) add_all(find_ibans(text));
  if (keys.needs_recogniser()) {
    EntityFinder& finder = recogniser();  // a load failure passes on with its own message
    for (const std::string& chunk : recogniser_chunks(text)) {
      std::vector<ml::TokenEntity> entities;
      try {
        entities = finder.find(chunk);
      } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kRecogniserFailed) + e.what());
      }
      for (const ml::TokenEntity& e : entities) {
        const std::u32string word(unicode::strip(unicode::decode(e.word)));
        if (word.size() < 3) continue;
        if ((e.group == "PER" && keys.has(Key::name)) || (e.group == "LOC" && keys.has(Key::address)) ||
            (e.group == "ORG" && keys.has(Key::other)))
          found.insert(unicode::encode(word));
      }
    }
  }
  std::vector<std::string> terms(found.begin(), found.end());
  std::stable_sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) {
    return unicode::decode(a).size() > unicode::decode(b).size();
  });
  return terms;
}

}  // namespace bexlo::tools::kvkk
