// Text to Excel: the key: value lines users type, and the sheet they get.
#include "tools/tabular/text_to_excel.h"

#include <gtest/gtest.h>

#include "tabular/xlsx_reader.h"
#include "testkit/temp_dir.h"
#include "tools/tabular/workbook.h"

using namespace bexlo;
using namespace bexlo::tools::tabular;

namespace {

using Columns = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(ParseKeyValues, ReadsColumnsAsUsersTypeThem) {
  const std::vector<std::pair<std::string, Columns>> cases = {
      {"Şehir: Ankara, İzmir\nNüfus: 5", {{"Şehir", {"Ankara", "İzmir"}}, {"Nüfus", {"5", ""}}}},
      {"a:b:c", {{"a", {"b:c"}}}},
      {"no colon here\n\n  k : v1 , , v3  \r\n", {{"k", {"v1", "", "v3"}}}},
      {"x: 1, 2\ny: 3\nx: 9", {{"x", {"9"}}, {"y", {"3"}}}},
      {"empty:", {{"empty", {""}}}},
  };
  for (const auto& [text, columns] : cases) EXPECT_EQ(parse_key_values(text), columns) << text;
}

TEST(ParseKeyValues, TextWithoutKeysIsRefused) {
  for (const std::string text : {"", "   \n ", "just words\nand more"}) {
    try {
      parse_key_values(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No valid key:value pairs found in the text.");
    }
  }
}

TEST(ColumnsWorkbook, HoldsTheKeysAndEveryValueAsText) {
  const testkit::TempDir dir;
  const auto columns = parse_key_values("Şehir: Ankara, İzmir\nNüfus: 5\nKod: 007");
  write_columns_workbook(columns, dir / "out.xlsx");
  EXPECT_TRUE(testkit::part_files_in(dir.path()).empty());
  EXPECT_EQ(workbook_preview(dir / "out.xlsx"),
            Json::parse(R"({"Şehir": ["Ankara", "İzmir"], "Nüfus": ["5", ""], "Kod": ["007", ""]})"));
  EXPECT_EQ(columns_preview(columns), workbook_preview(dir / "out.xlsx"));
  // Numbers typed as values stay text: "007" keeps its zeros.
  const std::string sheet = tabular_testing::xlsx_part(dir / "out.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_NE(sheet.find(R"(<c r="B2" t="s")"), std::string::npos) << sheet;
}

}  // namespace
