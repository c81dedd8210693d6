// The workbook the table generator writes, read back the way Excel and
// LibreOffice read it, and the preview read from the saved file.
#include "tools/tabular/workbook.h"

#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include "pdf_to_docx/office.h"
#include "tabular/xlsx_reader.h"
#include "testkit/temp_dir.h"

using namespace bexlo;
using namespace bexlo::tools::tabular;
using tabular_testing::cell_style;
using tabular_testing::xlsx_part;

namespace {

namespace fs = std::filesystem;

class Workbook : public ::testing::Test {
 protected:
  testkit::TempDir dir{"bexlo-tabular"};
  fs::path path = dir / "table.xlsx";

  fs::path build(const Json& spec) {
    build_workbook(normalize_table_spec(spec), path);
    return path;
  }
  std::string sheet() { return xlsx_part(path, "xl/worksheets/sheet1.xml"); }
  bool has(const std::string& text, const std::string& in) { return in.find(text) != std::string::npos; }
};

TEST_F(Workbook, StylesHeadersDataAndTheExcelTable) {
  build(Json::parse(R"({
    "sheet_name": "Satışlar", "title": "Yıllık rapor",
    "headers": ["Ürün", "Tutar", "Not"],
    "rows": [["Elma", 1200.5, "=B2*2"], ["Armut", 80, null], ["Kiraz", 3, true]],
    "styles": {"number_formats": {"2": "#,##0.00", "Nope": "0%"}}})"));
  EXPECT_TRUE(testkit::part_files_in(dir.path()).empty());

  const auto header = cell_style(path, "A1");
  EXPECT_EQ(header.fill, "FF4F46E5");
  EXPECT_EQ(header.font_color, "FFFFFFFF");
  EXPECT_TRUE(header.bold);
  EXPECT_EQ(header.horizontal, "center");
  EXPECT_EQ(header.vertical, "center");
  EXPECT_EQ(header.border_style, "thin");
  EXPECT_EQ(header.border_color, "FFD1D5DB");

  const auto data = cell_style(path, "A2");
  EXPECT_EQ(data.fill, "");
  EXPECT_FALSE(data.bold);
  EXPECT_EQ(data.vertical, "top");
  EXPECT_TRUE(data.wrap);
  EXPECT_EQ(data.border_style, "thin");
  EXPECT_EQ(data.border_color, "FFD1D5DB");
  EXPECT_EQ(data.number_format, "");
  EXPECT_EQ(cell_style(path, "B3").number_format, "#,##0.00");
  EXPECT_EQ(cell_style(path, "C3").border_style, "thin");  // a null cell keeps its border

  const std::string xml = sheet();
  EXPECT_TRUE(has(R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)", xml)) << xml;
  EXPECT_TRUE(has(R"(<c r="B2" s=)", xml) && has("<v>1200.5</v>", xml)) << xml;
  EXPECT_TRUE(has("<f>B2*2</f>", xml)) << xml;
  EXPECT_TRUE(has(R"(t="b")", xml)) << xml;
  EXPECT_TRUE(has(R"(<tablePart r:id="rId1"/>)", xml)) << xml;
  // The filter is the table's: a second, sheet-wide one would overlap it.
  EXPECT_FALSE(has("<autoFilter", xml)) << xml;

  const std::string table = xlsx_part(path, "xl/tables/table1.xml");
  EXPECT_TRUE(has(R"(name="GeneratedTable" displayName="GeneratedTable" ref="A1:C4")", table)) << table;
  EXPECT_TRUE(has(R"(<autoFilter ref="A1:C4"/>)", table)) << table;
  EXPECT_TRUE(has(R"(<tableColumn id="1" name="Ürün"/>)", table)) << table;
  EXPECT_TRUE(has(
      R"(<tableStyleInfo name="TableStyleMedium2" showFirstColumn="0" showLastColumn="0" showRowStripes="1" showColumnStripes="0"/>)",
      table))
      << table;
  EXPECT_TRUE(has("<dc:title>Yıllık rapor</dc:title>", xlsx_part(path, "docProps/core.xml")));
  EXPECT_TRUE(has(R"(<sheet name="Satışlar")", xlsx_part(path, "xl/workbook.xml")));

  EXPECT_EQ(workbook_preview(path), Json::parse(R"({"Ürün": ["Elma", "Armut", "Kiraz"],
    "Tutar": [1200.5, 80, 3], "Not": ["=B2*2", "", true]})"));
}

TEST_F(Workbook, SwitchedOffStylesAreLeftOut) {
  build(Json::parse(R"({"headers": ["a", "b"], "rows": [[1, 2]], "styles": {
    "header_bold": false, "banded_rows": false, "freeze_header": false, "auto_filter": false,
    "header_fill": "#10b981", "header_font_color": "000000"}})"));
  const auto header = cell_style(path, "B1");
  EXPECT_FALSE(header.bold);
  EXPECT_EQ(header.fill, "FF10B981");
  EXPECT_EQ(header.font_color, "FF000000");
  const std::string xml = sheet();
  EXPECT_FALSE(has("<pane", xml)) << xml;
  EXPECT_FALSE(has("<autoFilter", xml)) << xml;
  const std::string table = xlsx_part(path, "xl/tables/table1.xml");
  EXPECT_FALSE(has("<autoFilter", table)) << table;
  EXPECT_TRUE(has(R"(showRowStripes="0")", table)) << table;
  // Anything but false leaves a switch on.
  build(Json::parse(R"({"headers": ["a"], "rows": [[1]], "styles": {"freeze_header": "no", "header_bold": 0}})"));
  EXPECT_TRUE(has("<pane", sheet()));
  EXPECT_TRUE(cell_style(path, "A1").bold);
}

TEST_F(Workbook, WithoutRowsThereIsNoTableAndTheFilterCoversTheHeaderRow) {
  build(Json::parse(R"({"headers": ["Ad", "Soyad", "E-posta"], "rows": []})"));
  const std::string xml = sheet();
  EXPECT_TRUE(has(R"(<autoFilter ref="A1:C1"/>)", xml)) << xml;
  EXPECT_FALSE(has("tablePart", xml)) << xml;
  EXPECT_EQ(xlsx_part(path, "xl/tables/table1.xml"), "");
  EXPECT_EQ(cell_style(path, "C1").fill, "FF4F46E5");
  EXPECT_EQ(workbook_preview(path), Json::parse(R"({"Ad": [], "Soyad": [], "E-posta": []})"));
}

TEST_F(Workbook, HeadersExcelRefusesInATableGetASheetFilterInstead) {
  build(Json::parse(R"({"headers": ["Ad", "ad", "Ad"], "rows": [["x", "y", "z"], ["u", "v", "w"]]})"));
  const std::string xml = sheet();
  EXPECT_TRUE(has(R"(<autoFilter ref="A1:C3"/>)", xml)) << xml;
  EXPECT_FALSE(has("tablePart", xml)) << xml;
  EXPECT_EQ(cell_style(path, "B1").fill, "FF4F46E5");
  EXPECT_EQ(workbook_preview(path), Json::parse(R"j({"Ad": ["x", "u"], "ad": ["y", "v"], "Ad (2)": ["z", "w"]})j"));

  const std::string long_header(256, 'h');
  build(Json{{"headers", {long_header, "b"}}, {"rows", {{1, 2}}}});
  EXPECT_TRUE(has(R"(<autoFilter ref="A1:B2"/>)", sheet()));
  EXPECT_FALSE(has("tablePart", sheet()));
  EXPECT_EQ(workbook_preview(path), (Json{{long_header, {1}}, {"b", {2}}}));
}

TEST_F(Workbook, HighlightRulesMarkTheCellsTheyMatch) {
  const Json base = Json::parse(R"({"headers": ["Kod", "Ad", "Puan"],
    "rows": [["k1", "a", 10], ["k2", "A", "7.5"], ["k3", "a", "yok"], ["k4", "", 12], ["k5", "", null]]})");
  struct Case {
    std::string name;
    Json rule;
    std::string column;
    std::vector<int> marked_rows;  // sheet rows
  };
  const std::vector<Case> cases = {
      {"duplicate is exact; blanks never repeat", {{"column", "Ad"}, {"operator", "duplicate"}}, "B", {2, 4}},
      {"column as the number 2", {{"column", 2}, {"operator", "equals"}, {"value", "A"}}, "B", {2, 3, 4}},
      {"column as the text 2", {{"column", "2"}, {"operator", " EQUALS "}, {"value", "a"}}, "B", {2, 3, 4}},
      {"contains ignores case", {{"column", "kod"}, {"operator", "contains"}, {"value", "K4"}}, "A", {5}},
      {"greater than reads numbers and numeric text",
       {{"column", 3}, {"operator", "greater_than"}, {"value", "8"}},
       "C",
       {2, 5}},
      {"less than skips what is no number",
       {{"column", "Puan"}, {"operator", "less_than"}, {"value", 11}},
       "C",
       {2, 3}},
  };
  for (const Case& c : cases) {
    Json spec = base;
    Json rule = c.rule;
    rule["fill_color"] = "#fde68a";
    spec["styles"] = {{"highlight_rules", {rule}}};
    build(spec);
    for (int row = 2; row <= 6; ++row) {
      const bool marked = std::find(c.marked_rows.begin(), c.marked_rows.end(), row) != c.marked_rows.end();
      const auto look = cell_style(path, c.column + std::to_string(row));
      EXPECT_EQ(look.fill, marked ? "FFFDE68A" : "") << c.name << " row " << row;
      EXPECT_EQ(look.font_color, marked ? "FF991B1B" : "") << c.name << " row " << row;
      EXPECT_EQ(look.border_style, "thin") << c.name;
    }
  }
}

TEST_F(Workbook, DuplicatesCompareAsValues) {
  build(Json::parse(R"({"headers": ["n"], "rows": [[2], [2.0], [3], ["2"], [true], [null], [null], ["  "], ["  "]],
    "styles": {"highlight_rules": [{"column": "n", "operator": "duplicate"}]}})"));
  const std::vector<std::string> expected = {"FFFECACA", "FFFECACA", "", "", "", "", "", "", ""};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cell_style(path, "A" + std::to_string(i + 2)).fill, expected[i]) << "row " << i + 2;
  }
}

TEST_F(Workbook, UnusableRulesAreSkippedAndOnlyFiftyCount) {
  Json rules = Json::array({"not a rule", Json{{"column", "Missing"}, {"operator", "equals"}, {"value", "x"}},
                            Json{{"column", 1}, {"operator", "between"}, {"value", "x"}}});
  while (rules.size() < 50) rules.push_back(Json{{"column", 1}, {"operator", "equals"}, {"value", "nothing"}});
  rules.push_back(Json{{"column", 1}, {"operator", "equals"}, {"value", "x"}});  // the 51st
  build(Json{{"headers", {"h"}}, {"rows", {{"x"}}}, {"styles", {{"highlight_rules", rules}}}});
  EXPECT_EQ(cell_style(path, "A2").fill, "");
  rules[49] = Json{{"column", "H"}, {"operator", "equals"}, {"value", "X"}, {"fill_color", "blue"}};
  build(Json{{"headers", {"h"}}, {"rows", {{"x"}}}, {"styles", {{"highlight_rules", rules}}}});
  EXPECT_EQ(cell_style(path, "A2").fill, "FFFECACA");  // the default fill for a colour that is none
}

TEST_F(Workbook, ColumnWidthsAreHeldToTheirLimits) {
  const TableSpec spec =
      normalize_table_spec(Json{{"headers", {"Wide", "Long text", "n", "Narrow", "Odd"}},
                                {"rows", {{"x", std::string(60, 'y'), "z", "w", "v"}}},
                                {"styles", {{"column_widths", {{"Wide", 100}, {"4", "2"}, {"Odd", "wide"}}}}}});
  EXPECT_EQ(column_width(spec, 0), 80);
  EXPECT_EQ(column_width(spec, 1), 50);  // 60 characters + 2, at most 50
  EXPECT_EQ(column_width(spec, 2), 10);  // at least 10
  EXPECT_EQ(column_width(spec, 3), 5);   // asked by column number, at least 5
  EXPECT_EQ(column_width(spec, 4), 10);  // not a number: automatic
  const TableSpec medium = normalize_table_spec(Json{{"headers", {"Şehir adı ve ilçesi"}}});
  EXPECT_EQ(column_width(medium, 0), 21);  // characters, not bytes
  // Only the first 500 rows count toward the automatic width.
  Json rows = Json::array();
  for (int i = 0; i < 500; ++i) rows.push_back({"short"});
  rows.push_back({std::string(40, 'x')});
  EXPECT_EQ(column_width(normalize_table_spec(Json{{"headers", {"h"}}, {"rows", rows}}), 0), 10);

  build_workbook(spec, path);
  const std::string xml = sheet();
  EXPECT_TRUE(has(R"(<col min="1" max="1" width="80.)", xml)) << xml;
  EXPECT_TRUE(has(R"(<col min="2" max="2" width="50.)", xml)) << xml;
}

TEST_F(Workbook, PreviewNamesMissingAndRepeatedHeaders) {
  {
    lxw_workbook* book = workbook_new(path.string().c_str());
    lxw_worksheet* first = workbook_add_worksheet(book, "Other");
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
    worksheet_write_string(first, 0, 0, "Wrong sheet", nullptr);
    worksheet_write_string(sheet, 0, 0, "Ad", nullptr);
    worksheet_write_string(sheet, 0, 1, "Ad", nullptr);
    worksheet_write_string(sheet, 0, 3, "Ad", nullptr);
    worksheet_write_string(sheet, 1, 0, "Ali", nullptr);
    worksheet_write_number(sheet, 1, 2, 7, nullptr);
    worksheet_write_formula(sheet, 2, 1, "=SUM(C2:C2)", nullptr);
    worksheet_activate(sheet);
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  }
  EXPECT_EQ(
      workbook_preview(path),
      Json::parse(R"j({"Ad": ["Ali", ""], "Ad (2)": ["", "=SUM(C2:C2)"], "Column 3": [7, ""], "Ad (3)": ["", ""]})j"));
}

TEST_F(Workbook, PreviewOfAFileThatIsNoWorkbookFails) {
  testkit::write_file(path, "not a zip");
  EXPECT_THROW(workbook_preview(path), std::runtime_error);
}

TEST_F(Workbook, CellsThatCannotBeWrittenFailTheBuild) {
  EXPECT_THROW(build(Json{{"headers", {"h"}}, {"rows", {{Json::array({1, 2})}}}}), std::runtime_error);
  EXPECT_THROW(build(Json{{"headers", {"h"}}, {"rows", {{std::string(40000, 'x')}}}}), std::runtime_error);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(testkit::part_files_in(dir.path()).empty());
}

TEST_F(Workbook, LibreOfficeOpensTheWorkbook) {
  build(Json::parse(R"({"sheet_name": "Q1/Q2: Sales", "headers": ["Ürün", "Adet", "Toplam"],
    "rows": [["Elma", 2, 6.5], ["Elma", 4, null]],
    "styles": {"highlight_rules": [{"column": 1, "operator": "duplicate"}], "number_formats": {"Adet": "0"}}})"));
  const fs::path out = dir / "csv";
  fs::create_directories(out);
  docx_testing::libreoffice_convert({path}, "csv:Text - txt - csv (StarCalc):44,34,76", out);
  EXPECT_EQ(testkit::read_file(out / "table.csv"), "Ürün,Adet,Toplam\nElma,2,6.5\nElma,4,\n");
}

}  // namespace
