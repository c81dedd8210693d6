/*
 * Gets a TableSpec out of free model text in two stages. extract_json_object cuts the first
 * balanced {...} out of the answer and parses it strictly, then with RelaxedParser if that fails.
 * normalize_table_spec checks the headers before the rows, because the width of a row is measured
 * against them. Both stages report an unusable answer as SpecError, while the helpers for sheet
 * names, colours and column references settle for a default or an empty result.
 */
#include "tools/tabular/table_spec.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "core/text.h"
#include "tools/tabular/cell_text.h"
#include "unicode/unicode.h"

namespace bexlo::tools::tabular {
namespace {

// Only `text` is folded to lower case, so `word` must be given in lower case: "JSON" matches
// "json", but nothing would match "Json".
bool starts_with_word(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// Removes a Markdown code fence (``` or ```json) at the start and at the end.
std::string_view strip_fences(std::string_view text) {
  text = text::trim(text);
  if (text.substr(0, 3) == "```") {
    text.remove_prefix(3);
    if (starts_with_word(text, "json")) text.remove_prefix(4);
    text = text::trim(text);
  }
  // The closing fence is tested on its own, so an answer that has just one of the two fences loses
  // that one too.
  if (text.size() >= 3 && text.substr(text.size() - 3) == "```") {
    text.remove_suffix(3);
    text = text::trim(text);
  }
  return text;
}

// The literal parser behind parse_relaxed.
class RelaxedParser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit RelaxedParser(std::string_view text) : s_(text) {}

  Json parse_document() {
    Json value = parse_value(0);
    skip_space();
    // Anything but blanks after the value is an error: "{} x" fails although "{}" was read.
    if (pos_ != s_.size()) fail();
    return value;
  }

 private:
  [[noreturn]] void fail() const { throw SpecError("The table planner returned invalid JSON."); }

  void skip_space() {
    while (pos_ < s_.size() && text::is_blank(s_[pos_])) ++pos_;
  }

  // Blanks are skipped even when the character does not match, so pos_ may move on a false result;
  // callers can try one character after another.
  bool take(char c) {
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The first character decides the kind of value, and `depth` grows by one with each enclosing
  // object or array. The parse functions below rely on pos_ standing on that first character.
  Json parse_value(int depth) {
    // Deep nesting is no table; a bound keeps the stack safe.
    if (depth > 200) fail();
    skip_space();
    if (pos_ >= s_.size()) fail();
    const char c = s_[pos_];
    if (c == '{') return parse_object(depth);
    if (c == '[') return parse_array(depth);
    if (c == '"' || c == '\'') return Json(parse_string());
    if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) return parse_number();
    return parse_word();
  }

  Json parse_object(int depth) {
    ++pos_;
    Json object = Json::object();
    if (take('}')) return object;
    while (true) {
      skip_space();
      if (pos_ >= s_.size()) fail();
      std::string key;
      if (s_[pos_] == '"' || s_[pos_] == '\'') {
        key = parse_string();
      } else {
        // A key without quotes must be a number, as in the Python form {1: "a"}, and becomes its
        // text. A bare word such as {name: 1} fails in parse_number because it has no digits.
        const Json number = parse_number();
        key = cell_text(number);
      }
      if (!take(':')) fail();
      // A key that occurs twice keeps its later value.
      object[key] = parse_value(depth + 1);
      if (take(',')) {
        if (take('}')) return object;
        continue;
      }
      if (take('}')) return object;
      fail();
    }
  }

  Json parse_array(int depth) {
    ++pos_;
    Json array = Json::array();
    if (take(']')) return array;
    while (true) {
      array.push_back(parse_value(depth + 1));
      // A comma may be followed directly by the closing bracket, so [1,] gives one element. [,]
      // still fails, because the comma is then read as a value.
      if (take(',')) {
        if (take(']')) return array;
        continue;
      }
      if (take(']')) return array;
      fail();
    }
  }

  std::uint32_t hex_digits(int count) {
    // The length is checked once up front, so the reads in the loop stay inside the text.
    if (pos_ + count > s_.size()) fail();
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      const char c = s_[pos_++];
      if (!std::isxdigit(static_cast<unsigned char>(c))) fail();
      // Each digit shifts the earlier ones up by 16: "4F" gives 4, then 4 * 16 + 15 = 79.
      value = value * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                          ? c - '0'
                                                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    return value;
  }

  std::string parse_string() {
    const char quote = s_[pos_++];
    std::string out;
    while (true) {
      if (pos_ >= s_.size()) fail();
      const char c = s_[pos_++];
      // Only the quote that opened the string closes it, so "it's" needs no escape.
      if (c == quote) return out;
      if (c == '\n') fail();
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) fail();
      const char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case '0':
          out += '\0';
          break;
        case '\\':
        case '\'':
        case '"':
        case '/':
          out += e;
          break;
        case '\n':
          break;  // a line continued
        case 'x':
          unicode::append(out, hex_digits(2));
          break;
        case 'u': {
          std::uint32_t cp = hex_digits(4);
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            const std::uint32_t low = hex_digits(4);
            if (low < 0xDC00 || low > 0xDFFF) fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          unicode::append(out, cp);
          break;
        }
        default:  // an unknown escape keeps its backslash
          out += '\\';
          out += e;
      }
    }
  }

  Json parse_number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    bool decimal_form = false;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      return pos_ - from;
    };
    std::size_t count = digits();
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      decimal_form = true;
      count += digits();
    }
    // The count covers the digits on both sides of the point, so ".5" and "5." are numbers while
    // "." and a lone sign are not.
    if (count == 0) fail();
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      decimal_form = true;
      if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      if (digits() == 0) fail();
    }
    std::string literal(s_.substr(start, pos_ - start));
    if (literal[0] == '+') literal.erase(0, 1);
    if (!decimal_form) {
      // strtoll sets errno on overflow but does not clear it on success, so it is reset first. An
      // integer too large for long long, such as 9223372036854775808, falls through and becomes a
      // double.
      errno = 0;
      char* end = nullptr;
      const long long whole = std::strtoll(literal.c_str(), &end, 10);
      if (errno == 0) return Json(whole);
    }
    const double value = std::strtod(literal.c_str(), nullptr);
    return Json(value);
  }

  // Only these spellings count; "TRUE" or an unquoted word is an error.
  Json parse_word() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    const std::string_view word = s_.substr(start, pos_ - start);
    if (word == "True" || word == "true") return Json(true);
    if (word == "False" || word == "false") return Json(false);
    if (word == "None" || word == "null") return Json(nullptr);
    fail();
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Json parse_relaxed(std::string_view text) { return RelaxedParser(text).parse_document(); }

Json extract_json_object(std::string_view answer) {
  if (text::trim(answer).empty()) throw SpecError("The table planner returned an empty response.");
  const std::string_view text = strip_fences(answer);
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) throw SpecError("The table planner did not return a JSON object.");

  // Finds the brace that closes the first one. Braces inside double-quoted strings do not count,
  // and an escaped quote does not end a string, so {"a": "}"} ends at its last brace. Prose after
  // that brace is left out.
  std::size_t end = std::string_view::npos;
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size() && end == std::string_view::npos; ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) end = i;
    }
  }
  // The first brace was never closed, as happens when an answer stops at the token limit.
  if (end == std::string_view::npos) throw SpecError("The table planner returned incomplete JSON.");

  const std::string_view object = text.substr(start, end - start + 1);
  // With its last argument false the parser reports an error as a discarded value instead of
  // throwing, which lets the relaxed parser have a try.
  Json value = Json::parse(object.begin(), object.end(), nullptr, false);
  if (value.is_discarded()) value = parse_relaxed(object);
  if (!value.is_object()) throw SpecError("The table specification must be a JSON object.");
  return value;
}

Json TableSpec::to_json() const {
  Json json_rows = Json::array();
  for (const auto& row : rows) json_rows.push_back(Json(row));
  return Json{
      {"sheet_name", sheet_name}, {"title", title}, {"headers", headers}, {"rows", json_rows}, {"styles", styles}};
}

std::string safe_sheet_name(const Json& value) {
  std::string name = value.is_null() || (value.is_string() && value.get<std::string>().empty()) ? std::string("Sheet1")
                                                                                                : cell_text(value);
  // One character is replaced by one underscore, so "Q1/Q2" becomes "Q1_Q2".
  for (char& c : name) {
    if (c == '\\' || c == '/' || c == '*' || c == '?' || c == ':' || c == '[' || c == ']') c = '_';
  }
  // `trimmed` is a view into `name`, which must stay alive and unchanged until the return.
  // Apostrophes go from both ends because Excel refuses a sheet name that begins or ends with one.
  std::string_view trimmed = text::trim(name);
  while (!trimmed.empty() && trimmed.front() == '\'') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '\'') trimmed.remove_suffix(1);
  // A name made of nothing but blanks or apostrophes passes the test at the top and ends up empty
  // here.
  if (trimmed.empty()) return "Sheet1";
  return first_chars(trimmed, kMaxSheetNameLength);
}

std::string normalize_color(const Json& value, const std::string& fallback) {
  std::string color(text::trim(cell_text(value)));
  std::size_t hashes = 0;
  while (hashes < color.size() && color[hashes] == '#') ++hashes;
  color.erase(0, hashes);
  for (char& c : color) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Eight digits are read as alpha first, so "#ff4f46e5" becomes "FF4F46E5" and then "4F46E5".
  // Short forms such as "F00" are not expanded and give the fallback.
  if (color.size() == 8) color.erase(0, 2);
  if (color.size() != 6) return fallback;
  for (const char c : color) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fallback;
  }
  return color;
}

// The kind of the reference matters. With the headers "2" and "Total", the integer 2 gives index
// 1, but the text "2" gives index 0, because text is compared with the headers before it is read
// as a number. An integer out of range goes on to the header search, so 2024 can still find a
// header "2024".
std::optional<std::size_t> column_index(const Json& reference, const std::vector<std::string>& headers) {
  if (reference.is_number_integer()) {
    const auto number = reference.get<long long>();
    if (number >= 1 && static_cast<unsigned long long>(number) <= headers.size()) {
      return static_cast<std::size_t>(number - 1);
    }
  }
  const std::string wanted(text::trim(cell_text(reference)));
  const std::string wanted_lower = lower(wanted);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i] == wanted || lower(headers[i]) == wanted_lower) return i;
  }
  // The text must start with a digit, so a signed form such as "+2" names no column.
  if (const auto number = text::whole_number(wanted);
      number && !wanted.empty() && std::isdigit(static_cast<unsigned char>(wanted.front())) && *number >= 1 &&
      static_cast<unsigned long long>(*number) <= headers.size()) {
    return static_cast<std::size_t>(*number - 1);
  }
  return std::nullopt;
}

// Stops at the first fault it meets; for a first plan, that message goes back to the model in the
// repair request.
TableSpec normalize_table_spec(const Json& spec) {
  if (!spec.is_object()) throw SpecError("The table specification must be a JSON object.");
  TableSpec table;

  const auto headers = spec.find("headers");
  if (headers == spec.end() || !headers->is_array() || headers->empty()) {
    throw SpecError("The generated table has no headers.");
  }
  if (headers->size() > kMaxHeaders) throw SpecError("The generated table has too many columns.");
  for (const Json& header : *headers) {
    // Blanks decide only whether the header is empty; the stored name keeps them as given.
    // Repeated headers are accepted.
    std::string name = cell_text(header);
    if (text::trim(name).empty()) throw SpecError("Table headers cannot be empty.");
    table.headers.push_back(std::move(name));
  }

  const auto rows = spec.find("rows");
  if (rows != spec.end()) {
    if (!rows->is_array()) throw SpecError("Table rows must be a list.");
    if (rows->size() > kMaxRows) throw SpecError("The generated table has too many rows.");
    for (const Json& given : *rows) {
      Json row = given;
      // An object row is put into header order: with the headers A and B, {"B": 2} becomes [null,
      // 2]. Keys that match no header are dropped.
      if (row.is_object()) {
        Json cells = Json::array();
        for (const std::string& header : table.headers) {
          const auto cell = given.find(header);
          cells.push_back(cell == given.end() ? Json() : *cell);
        }
        row = std::move(cells);
      }
      if (!row.is_array()) throw SpecError("Every table row must be a list of cells.");
      // A row that is too long is refused rather than cut, since cutting would lose data. A short
      // one is filled with nulls: ["a"] under three headers becomes "a", null, null.
      if (row.size() > table.headers.size()) throw SpecError("A generated row contains more cells than headers.");
      std::vector<Json> cells(row.begin(), row.end());
      cells.resize(table.headers.size());
      table.rows.push_back(std::move(cells));
    }
  }

  // Styles that are not an object count as none, leaving the default empty object. Their contents
  // are not checked here but where the workbook is built.
  const auto styles = spec.find("styles");
  if (styles != spec.end() && styles->is_object()) table.styles = *styles;

  const auto sheet = spec.find("sheet_name");
  table.sheet_name = safe_sheet_name(sheet == spec.end() ? Json() : *sheet);
  const auto title = spec.find("title");
  table.title = title == spec.end() ? std::string() : std::string(text::trim(cell_text(*title)));
  return table;
}

}  // namespace bexlo::tools::tabular
