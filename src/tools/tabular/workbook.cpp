/*
 * Writes a TableSpec as one styled sheet, and reads the active sheet of a workbook back as columns
 * of values. build_workbook works out the look of each data cell first, then gives libxlsxwriter
 * the table before the headers and cells, because what is written later replaces what the table
 * put there. workbook_preview goes the other way with libzip and pugixml: the workbook part names
 * the active sheet, the relationships name its part, and the shared strings supply its texts.
 * Unusable style entries are skipped or replaced by defaults, while a cell that cannot be written
 * or a part that cannot be read throws.
 */
#include "tools/tabular/workbook.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <stdexcept>
#include <tuple>

#include "core/atomic_file.h"
#include "core/text.h"
#include "tools/tabular/cell_text.h"

namespace bexlo::tools::tabular {
namespace {

namespace fs = std::filesystem;

constexpr lxw_color_t kBorderColor = 0xD1D5DB;
constexpr std::size_t kAutoWidthRows = 500;

// A missing style gives a reference to one shared null, so callers test the type of the value and
// need no separate test for its presence. Otherwise the reference points into `spec` and lasts
// only as long as it does.
const Json& style(const TableSpec& spec, const char* name) {
  static const Json none;
  const auto found = spec.styles.find(name);
  return found == spec.styles.end() ? none : *found;
}

// Style switches are on unless the model wrote false.
bool switched_on(const TableSpec& spec, const char* name) {
  const Json& value = style(spec, name);
  return !(value.is_boolean() && !value.get<bool>());
}

// Expects the six digits normalize_color returns; stoul throws on text that does not start with a
// number.
lxw_color_t rgb(const std::string& hex) {
  const auto value = static_cast<lxw_color_t>(std::stoul(hex, nullptr, 16));
  // The writer reads 0 as "no colour"; black has its own constant.
  return value == 0 ? static_cast<lxw_color_t>(LXW_COLOR_BLACK) : value;
}

void check(lxw_error error, const std::string& what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(what + ": " + lxw_strerror(error));
}

bool blank_text(const Json& value) { return value.is_string() && text::trim(value.get<std::string>()).empty(); }

enum class Operator { duplicate, equals, contains, greater_than, less_than };

// Case and surrounding blanks are ignored. An unknown name gives nullopt, and cell_looks then
// skips the rule.
std::optional<Operator> operator_of(const Json& value) {
  const std::string name = lower(text::trim(cell_text(value)));
  if (name == "duplicate") return Operator::duplicate;
  if (name == "equals") return Operator::equals;
  if (name == "contains") return Operator::contains;
  if (name == "greater_than") return Operator::greater_than;
  if (name == "less_than") return Operator::less_than;
  return std::nullopt;
}

struct Highlight {
  std::string fill;
  std::string font;
};

// The look of one data cell: its column's number format and the last
// highlight rule that matched it.
struct CellLook {
  std::string number_format;
  std::optional<Highlight> highlight;
};

class Formats {
 public:
  // The workbook is not owned, and the formats handed out belong to it, so none may be used after
  // it is closed.
  explicit Formats(lxw_workbook* workbook) : workbook_(workbook) {}

  lxw_format* data(const CellLook& look) {
    // workbook_add_format makes a new format at every call, so cells with the same look share one
    // through this key. An empty text stands for "no highlight" without confusion, because a
    // highlight's colours are six digits each.
    const auto key = std::make_tuple(look.number_format, look.highlight ? look.highlight->fill : "",
                                     look.highlight ? look.highlight->font : "");
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    lxw_format* format = workbook_add_format(workbook_);
    format_set_border(format, LXW_BORDER_THIN);
    format_set_border_color(format, kBorderColor);
    format_set_align(format, LXW_ALIGN_VERTICAL_TOP);
    format_set_text_wrap(format);
    if (!look.number_format.empty()) format_set_num_format(format, look.number_format.c_str());
    if (look.highlight) {
      format_set_pattern(format, LXW_PATTERN_SOLID);
      format_set_bg_color(format, rgb(look.highlight->fill));
      format_set_font_color(format, rgb(look.highlight->font));
    }
    cache_.emplace(key, format);
    return format;
  }

 private:
  lxw_workbook* workbook_;
  std::map<std::tuple<std::string, std::string, std::string>, lxw_format*> cache_;
};

// Values that occur more than once in a column, null and blank text left
// out; numbers compare by value (2 and 2.0 are the same).
using Duplicates = std::set<Json>;

bool matches(Operator op, const Json& value, const Json& rule_value, const Duplicates& duplicates) {
  switch (op) {
    case Operator::duplicate:
      // duplicates_in already leaves out nulls and blank texts; the tests here keep them out of
      // the lookup as well.
      return !value.is_null() && !blank_text(value) && duplicates.count(value) != 0;
    case Operator::equals:
      // Both sides are compared as text without regard to case, so the kind of value the model
      // wrote in the rule need not be that of the cell.
      return lower(cell_text(value)) == lower(cell_text(rule_value));
    case Operator::contains:
      return lower(cell_text(value)).find(lower(cell_text(rule_value))) != std::string::npos;
    case Operator::greater_than:
    case Operator::less_than: {
      const auto a = decimal_value(value);
      const auto b = decimal_value(rule_value);
      // If either side gives no number, the comparison does not match, so a text cell in a number
      // column stays plain.
      if (!a || !b) return false;
      return op == Operator::greater_than ? *a > *b : *a < *b;
    }
  }
  return false;
}

// Collects values, not rows: for A, B, A the result is {A}, and matches then marks the first A as
// well as the second. Texts are compared exactly here, so "a" and "A" are different values. Every
// row must reach as far as `column`, which normalize_table_spec ensures by padding.
Duplicates duplicates_in(const TableSpec& spec, std::size_t column) {
  std::set<Json> seen;
  Duplicates repeated;
  for (const auto& row : spec.rows) {
    const Json& value = row[column];
    if (value.is_null() || blank_text(value)) continue;
    if (!seen.insert(value).second) repeated.insert(value);
  }
  return repeated;
}

// Per data cell (row-major), what it looks like.
std::vector<std::vector<CellLook>> cell_looks(const TableSpec& spec) {
  std::vector<std::vector<CellLook>> looks(spec.rows.size(), std::vector<CellLook>(spec.headers.size()));

  if (const Json& formats = style(spec, "number_formats"); formats.is_object()) {
    for (const auto& [reference, code] : formats.items()) {
      // The reference is an object key and therefore text, so a column number arrives as "2";
      // column_index also accepts that form.
      const auto column = column_index(Json(reference), spec.headers);
      if (!column || !code.is_string()) continue;
      const std::string text = code.get<std::string>();
      // A code that is too long is skipped and the column keeps the format it had; the build goes
      // on.
      if (char_count(text) > kMaxNumberFormatLength) continue;
      for (auto& row : looks) row[*column].number_format = text;
    }
  }

  if (const Json& rules = style(spec, "highlight_rules"); rules.is_array()) {
    std::size_t taken = 0;
    for (const Json& rule : rules) {
      // Every entry counts, including those skipped below. The counter is 0 to 49 for the first
      // fifty rules, and the fifty-first ends the loop.
      if (taken++ == kMaxHighlightRules) break;
      // Must come before the lookups below, since value() throws on anything but an object.
      if (!rule.is_object()) continue;
      const auto column = column_index(rule.value("column", Json()), spec.headers);
      const auto op = operator_of(rule.value("operator", Json()));
      if (!column || !op) continue;
      const Json rule_value = rule.value("value", Json());
      // Gathered once per rule, so the column is not searched again for each cell.
      const Duplicates duplicates = *op == Operator::duplicate ? duplicates_in(spec, *column) : Duplicates{};
      const Highlight colors{normalize_color(rule.value("fill_color", Json()), "FECACA"),
                             normalize_color(rule.value("font_color", Json()), "991B1B")};
      for (std::size_t r = 0; r < spec.rows.size(); ++r) {
        // A later rule replaces the whole highlight of an earlier one, fill and font together; the
        // two are not mixed.
        if (matches(*op, spec.rows[r][*column], rule_value, duplicates)) looks[r][*column].highlight = colors;
      }
    }
  }
  return looks;
}

// Excel refuses a table whose column names repeat, even in another case,
// and reports the whole file as damaged; it limits them to 255 characters.
bool fit_for_a_table(const std::vector<std::string>& headers) {
  // "Total" and "total" fold to the same text, so the second insert fails. build_workbook then
  // leaves out the table and, if wanted, sets a plain filter.
  std::set<std::string> seen;
  for (const auto& header : headers) {
    if (char_count(header) > 255 || !seen.insert(lower(header)).second) return false;
  }
  return true;
}

// Covers the paths where an exception leaves build_workbook before its own close.
struct WorkbookCloser {
  void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
};

void write_cell(lxw_worksheet* sheet, lxw_row_t row, lxw_col_t col, const Json& value, lxw_format* format) {
  // The library counts rows and columns from 0, while the message counts them from 1, as Excel
  // shows rows.
  const std::string where = "The cell in row " + std::to_string(row + 1) + ", column " + std::to_string(col + 1);
  switch (value.type()) {
    case Json::value_t::null:
      // A null is written as a blank cell, not left out, so that its border and fill still show.
      check(worksheet_write_blank(sheet, row, col, format), where + " could not be written");
      return;
    case Json::value_t::boolean:
      check(worksheet_write_boolean(sheet, row, col, value.get<bool>() ? 1 : 0, format),
            where + " could not be written");
      return;
    case Json::value_t::string: {
      const std::string text = value.get<std::string>();
      // A text that starts with "=" becomes a formula. Headers do not pass through this function,
      // which is how they stay text.
      if (!text.empty() && text.front() == '=') {
        check(worksheet_write_formula(sheet, row, col, text.c_str(), format), where + " could not be written");
      } else {
        check(worksheet_write_string(sheet, row, col, text.c_str(), format), where + " could not be written");
      }
      return;
    }
    // Excel holds numbers as doubles, so the three kinds share one call.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      check(worksheet_write_number(sheet, row, col, value.get<double>(), format), where + " could not be written");
      return;
    default:
      // normalize_table_spec does not look inside cells, so a nested list or object is first
      // refused here. The exception passes through the workbook's deleter, which frees it.
      throw std::runtime_error(where + " holds a list or an object, which a cell cannot hold.");
  }
}

// ---- reading back ----

std::string read_entry(zip_t* archive, const std::string& name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(archive, name.c_str(), 0, &stat) != 0)
    throw std::runtime_error("The workbook has no part " + name + ".");
  // A workbook part larger than this is no table the tools wrote.
  constexpr zip_uint64_t kMaxPart = 512ull << 20;
  // The size comes from the archive's own directory and is checked before the buffer is allocated.
  // A size marked as unknown is refused too.
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > kMaxPart) {
    throw std::runtime_error("The workbook part " + name + " is too large.");
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive, name.c_str(), 0), zip_fclose);
  if (!file) throw std::runtime_error("The workbook part " + name + " cannot be read.");
  std::string content(stat.size, '\0');
  zip_int64_t got = 0;
  // zip_fread may return less than was asked for, so reading goes on until the stated size is
  // reached. An end or an error before that throws, and a part of size 0 gives an empty text.
  while (static_cast<zip_uint64_t>(got) < stat.size) {
    const zip_int64_t n = zip_fread(file.get(), content.data() + got, stat.size - got);
    if (n <= 0) throw std::runtime_error("The workbook part " + name + " cannot be read.");
    got += n;
  }
  return content;
}

pugi::xml_document parse_part(zip_t* archive, const std::string& name) {
  const std::string content = read_entry(archive, name);
  pugi::xml_document doc;
  // load_buffer makes its own copy, so the document may be returned although `content` ends here.
  if (!doc.load_buffer(content.data(), content.size())) {
    throw std::runtime_error("The workbook part " + name + " is not valid XML.");
  }
  return doc;
}

// Workbooks may put a namespace prefix on their elements: "x:row" and "row" both give "row". The
// view points into the document and is valid only while that lives.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first match or an empty node. An empty node has no children, so nested calls such as
// child(child(...)) need no test in between.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// All <t> text of a string item, leaving out phonetic runs.
void collect_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (local_name(c) == "t") {
      out += c.text().get();
    } else if (local_name(c) != "rPh") {
      collect_text(c, out);
    }
  }
}

// "BC12" as 0-based column and 1-based row.
bool parse_reference(std::string_view ref, std::size_t& column, std::size_t& row) {
  std::size_t i = 0;
  std::size_t col = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    // Letters are digits of base 26 that start at 1: for "BC", B is 2 and C is 3, so 2 * 26 + 3 =
    // 55, and the index stored is 54.
    col = col * 26 + static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    // Excel's columns have at most three letters, so a fourth ends the parse.
    if (++i > 3) return false;
  }
  if (i == 0 || i == ref.size()) return false;
  std::size_t r = 0;
  for (; i < ref.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    r = r * 10 + static_cast<std::size_t>(ref[i] - '0');
    // 1048576 is Excel's last row. Testing inside the loop also keeps a long run of digits from
    // overflowing.
    if (r > 1048576) return false;
  }
  if (r == 0) return false;
  // The outputs are set only on success; after false they hold what the caller put in.
  column = col - 1;
  row = r;
  return true;
}

Json number_value(const std::string& text) {
  // A number with no point or exponent is first tried as an integer, so "5" comes back as 5 and
  // not as 5.0. What cannot be read as a whole number is tried as a decimal, and what is no number
  // at all stays text.
  if (text.find_first_of(".eE") == std::string::npos) {
    if (const auto whole = text::whole_number(text)) return Json(*whole);
  }
  if (const auto value = decimal(std::string_view(text))) return Json(*value);
  return Json(text);
}

Json cell_value(const pugi::xml_node& cell, const std::vector<std::string>& shared) {
  // A cell without a type attribute is a number.
  const std::string type = cell.attribute("t").as_string("n");
  // A formula comes before the stored result, so the preview shows "=A1+B1" and not its value. A
  // formula element without text, as in cells that share another cell's formula, falls through to
  // the stored value.
  if (const pugi::xml_node formula = child(cell, "f"); formula && *formula.text().get() != '\0') {
    return Json("=" + std::string(formula.text().get()));
  }
  if (type == "inlineStr") {
    std::string text;
    if (const pugi::xml_node is = child(cell, "is")) collect_text(is, text);
    return Json(text);
  }
  const pugi::xml_node v = child(cell, "v");
  // A cell may carry only a format; it gives null, which the preview turns into an empty text.
  if (!v) return Json();
  const std::string raw = v.text().get();
  if (type == "s") {
    // The value is a position in the shared texts. It is checked against the list because the file
    // could name any number.
    const auto index = text::whole_number(raw);
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= shared.size()) {
      throw std::runtime_error("The workbook names a shared text it does not hold.");
    }
    return Json(shared[static_cast<std::size_t>(*index)]);
  }
  if (type == "b") return Json(raw == "1" || raw == "true");
  if (type == "n") return number_value(raw);
  return Json(raw);  // str, e (an error value such as #DIV/0!), d
}

// A target starting with "/" counts from the archive root, whose entry names have no leading
// slash; others are relative to the workbook's folder. "/xl/worksheets/sheet1.xml" and
// "worksheets/sheet1.xml" thus give the same entry.
std::string resolve_target(const std::string& target) {
  if (!target.empty() && target.front() == '/') return target.substr(1);
  return "xl/" + target;
}

}  // namespace

double column_width(const TableSpec& spec, std::size_t column) {
  std::optional<double> requested;
  if (const Json& widths = style(spec, "column_widths"); widths.is_object()) {
    // The exact header text is tried first, then the column's number as text, so {"2": 30} sets
    // the second column. Unlike column_index, this lookup minds case.
    auto found = widths.find(spec.headers[column]);
    if (found == widths.end()) found = widths.find(std::to_string(column + 1));
    if (found != widths.end()) requested = decimal_value(*found);
  }
  double width = 0;
  if (requested) {
    width = *requested;
  } else {
    std::size_t longest = char_count(spec.headers[column]);
    const std::size_t rows = std::min(spec.rows.size(), kAutoWidthRows);
    // Measures only the first kAutoWidthRows rows, so longer texts further down do not widen the
    // column.
    for (std::size_t r = 0; r < rows; ++r) longest = std::max(longest, char_count(cell_text(spec.rows[r][column])));
    // Two characters of room are added: a longest text of 14 gives 16, while one of 3 gives 5 and
    // is raised to 10. The wider limits below are for requested widths, so a requested 2 becomes
    // 5.
    width = std::clamp(static_cast<double>(longest + 2), 10.0, 50.0);
  }
  return std::clamp(width, 5.0, 80.0);
}

void build_workbook(const TableSpec& spec, const fs::path& path) {
  // Must come before the next line, where size() - 1 would wrap around on an empty list.
  if (spec.headers.empty()) throw std::runtime_error("The generated table has no headers.");
  const auto last_col = static_cast<lxw_col_t>(spec.headers.size() - 1);
  // The header takes row 0, so the number of data rows is also the index of the last one.
  const auto last_row = static_cast<lxw_row_t>(spec.rows.size());
  const std::vector<std::vector<CellLook>> looks = cell_looks(spec);

  produce_file_atomically(path, [&](const fs::path& part) {
    std::unique_ptr<lxw_workbook, WorkbookCloser> workbook(workbook_new(part.string().c_str()));
    if (!workbook) throw std::runtime_error("The workbook could not be created.");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), spec.sheet_name.c_str());
    if (sheet == nullptr) throw std::runtime_error("The sheet name \"" + spec.sheet_name + "\" cannot be used.");

    lxw_doc_properties properties{};
    if (!spec.title.empty()) {
      properties.title = const_cast<char*>(spec.title.c_str());
      check(workbook_set_properties(workbook.get(), &properties), "The workbook title could not be set");
    }

    lxw_format* header = workbook_add_format(workbook.get());
    format_set_border(header, LXW_BORDER_THIN);
    format_set_border_color(header, kBorderColor);
    format_set_font_color(header, rgb(normalize_color(style(spec, "header_font_color"), "FFFFFF")));
    if (switched_on(spec, "header_bold")) format_set_bold(header);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, rgb(normalize_color(style(spec, "header_fill"), "4F46E5")));
    format_set_align(header, LXW_ALIGN_CENTER);
    format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);

    // The table comes first: it writes its own header cells, which the
    // styled headers below then replace.
    const bool filter = switched_on(spec, "auto_filter");
    // Sized once and not grown afterwards, because column_list holds pointers to its elements.
    // Those pointers, and the header texts they lead to, must last until the table is added.
    std::vector<lxw_table_column> columns(spec.headers.size());
    std::vector<lxw_table_column*> column_list;
    for (std::size_t c = 0; c < spec.headers.size(); ++c) {
      columns[c] = lxw_table_column{};
      columns[c].header = const_cast<char*>(spec.headers[c].c_str());
      columns[c].header_format = header;
      column_list.push_back(&columns[c]);
    }
    // The library finds the end of the column list by this null pointer.
    column_list.push_back(nullptr);
    // A table needs at least one data row under its header, so an empty template gets just the
    // plain filter, if that is switched on.
    if (!spec.rows.empty() && fit_for_a_table(spec.headers)) {
      lxw_table_options options{};
      std::string name = "GeneratedTable";
      options.name = name.data();
      options.style_type = LXW_TABLE_STYLE_TYPE_MEDIUM;
      options.style_type_number = 2;
      options.no_banded_rows = switched_on(spec, "banded_rows") ? 0 : 1;
      options.banded_columns = 0;
      options.first_column = 0;
      options.last_column = 0;
      // A table filters its own header row; a second, sheet-wide filter
      // over the same cells is what Excel reports as a damaged file.
      options.no_autofilter = filter ? 0 : 1;
      options.columns = column_list.data();
      check(worksheet_add_table(sheet, 0, 0, last_row, last_col, &options), "The Excel table could not be added");
    } else if (filter) {
      check(worksheet_autofilter(sheet, 0, 0, last_row, last_col), "The filter could not be added");
    }

    Formats formats(workbook.get());
    for (std::size_t c = 0; c < spec.headers.size(); ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      // Headers are text even when they start with "=".
      check(worksheet_write_string(sheet, 0, col, spec.headers[c].c_str(), header), "A header could not be written");
      check(worksheet_set_column(sheet, col, col, column_width(spec, c), nullptr), "The column width could not be set");
    }
    // Cells go below the header, so spec row r is sheet row r + 1, and looks[r][c] belongs to the
    // same spec cell.
    for (std::size_t r = 0; r < spec.rows.size(); ++r) {
      for (std::size_t c = 0; c < spec.headers.size(); ++c) {
        write_cell(sheet, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c), spec.rows[r][c],
                   formats.data(looks[r][c]));
      }
    }
    if (switched_on(spec, "freeze_header")) worksheet_freeze_panes(sheet, 1, 0);

    // workbook_close frees the workbook whether or not saving worked, so the pointer is released
    // first. The file is written by this call, which makes its error the one that tells whether
    // the save succeeded.
    check(workbook_close(workbook.release()), "The workbook could not be saved");
  });
}

Json workbook_preview(const fs::path& path) {
  int error = 0;
  // The archive is only read, so zip_discard closes it without trying to write anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(path.string().c_str(), ZIP_RDONLY, &error),
                                                         zip_discard);
  if (!archive) throw std::runtime_error("The workbook " + path.filename().string() + " cannot be opened.");

  const pugi::xml_document book = parse_part(archive.get(), "xl/workbook.xml");
  const pugi::xml_node workbook = child(book, "workbook");
  // activeTab counts from 0 in the order of the sheets; a missing attribute or view means the
  // first.
  std::size_t active = 0;
  if (const pugi::xml_node view = child(child(workbook, "bookViews"), "workbookView")) {
    active = view.attribute("activeTab").as_uint(0);
  }
  std::vector<std::string> sheet_ids;
  for (pugi::xml_node sheet : child(workbook, "sheets").children()) {
    if (sheet.type() != pugi::node_element || local_name(sheet) != "sheet") continue;
    std::string id;
    for (pugi::xml_attribute attribute : sheet.attributes()) {
      const std::string_view name = attribute.name();
      // The prefix of the relationship id is up to the program that wrote the file, so only the
      // ending ":id" is tested. The attribute sheetId has no colon and does not match.
      if (name.size() >= 3 && name.substr(name.size() - 3) == ":id") id = attribute.value();
    }
    // Added even when empty, so that positions in the list stay in step with activeTab.
    sheet_ids.push_back(id);
  }
  if (sheet_ids.empty()) throw std::runtime_error("The workbook has no sheet.");
  if (active >= sheet_ids.size()) active = 0;

  std::string sheet_part;
  const pugi::xml_document rels = parse_part(archive.get(), "xl/_rels/workbook.xml.rels");
  for (pugi::xml_node rel : child(rels, "Relationships").children()) {
    if (rel.type() == pugi::node_element && sheet_ids[active] == rel.attribute("Id").as_string()) {
      sheet_part = resolve_target(rel.attribute("Target").as_string());
    }
  }
  if (sheet_part.empty()) throw std::runtime_error("The workbook's active sheet cannot be found.");

  std::vector<std::string> shared;
  // A workbook with no shared texts may lack this part. A cell that refers to one all the same
  // then throws in cell_value.
  if (zip_name_locate(archive.get(), "xl/sharedStrings.xml", 0) >= 0) {
    const pugi::xml_document strings = parse_part(archive.get(), "xl/sharedStrings.xml");
    for (pugi::xml_node item : child(strings, "sst").children()) {
      if (item.type() != pugi::node_element || local_name(item) != "si") continue;
      std::string text;
      collect_text(item, text);
      // Empty items are kept too, because cells refer to these texts by position.
      shared.push_back(std::move(text));
    }
  }

  const pugi::xml_document sheet = parse_part(archive.get(), sheet_part);
  std::map<std::size_t, std::map<std::size_t, Json>> cells;  // row (from 1) -> column (from 0)
  std::size_t max_row = 0;
  std::size_t max_col = 0;
  std::size_t next_row = 1;
  for (pugi::xml_node row : child(child(sheet, "worksheet"), "sheetData").children()) {
    if (row.type() != pugi::node_element || local_name(row) != "row") continue;
    // Row numbers are optional; a row without one follows the row before it, starting from 1.
    std::size_t row_number = row.attribute("r").as_uint(static_cast<unsigned>(next_row));
    next_row = row_number + 1;
    std::size_t next_col = 0;
    for (pugi::xml_node cell : row.children()) {
      if (cell.type() != pugi::node_element || local_name(cell) != "c") continue;
      // A cell without a reference stands right after the previous one: after "D2", which is index
      // 3, it gets index 4. A reference, when present, sets both column and row.
      std::size_t column = next_col;
      std::size_t cell_row = row_number;
      if (const char* ref = cell.attribute("r").as_string(nullptr)) {
        if (!parse_reference(ref, column, cell_row)) throw std::runtime_error("The workbook has a bad cell reference.");
      }
      next_col = column + 1;
      cells[cell_row][column] = cell_value(cell, shared);
      // Cells that hold null count as well, so formatted but empty cells can enlarge the preview.
      max_row = std::max(max_row, cell_row);
      max_col = std::max(max_col, column + 1);
    }
  }

  std::vector<std::string> headers;
  std::map<std::string, int> seen;
  std::set<std::string> used;
  for (std::size_t c = 0; c < max_col; ++c) {
    std::string name;
    const auto row = cells.find(1);
    if (row != cells.end()) {
      if (const auto cell = row->second.find(c); cell != row->second.end()) name = cell_text(cell->second);
    }
    // Row 1 serves as the header row. A blank or missing header is named after its position, such
    // as "Column 3".
    if (text::trim(name).empty()) name = "Column " + std::to_string(c + 1);
    std::string key = name;
    // A reference, so that numbers used up in the loop below are remembered for the next repeat.
    // For the headers "A (2)", "A", "A" the third is counted as 2, finds "A (2)" taken and becomes
    // "A (3)".
    int& occurrence = seen[name];
    ++occurrence;
    if (occurrence > 1) key = name + " (" + std::to_string(occurrence) + ")";
    // A header that already reads like a numbered repeat must not swallow another column.
    while (used.count(key) != 0) key = name + " (" + std::to_string(++occurrence) + ")";
    used.insert(key);
    headers.push_back(key);
  }

  Json preview = Json::object();
  for (std::size_t c = 0; c < headers.size(); ++c) {
    Json values = Json::array();
    // Starts below the header row. Every column gets max_row - 1 values, with an empty text for
    // gaps and nulls, so the lists have equal length. A sheet with only headers gives empty lists,
    // and one without cells gives an empty object.
    for (std::size_t r = 2; r <= max_row; ++r) {
      const auto row = cells.find(r);
      Json value = Json("");
      if (row != cells.end()) {
        if (const auto cell = row->second.find(c); cell != row->second.end() && !cell->second.is_null()) {
          value = cell->second;
        }
      }
      values.push_back(std::move(value));
    }
    preview[headers[c]] = std::move(values);
  }
  return preview;
}

}  // namespace bexlo::tools::tabular
