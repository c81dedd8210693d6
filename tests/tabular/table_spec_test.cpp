// Reading a model's answer as a table plan: the forms small models
// really write, and the shape checks that decide whether a repair is asked.
#include "tools/tabular/table_spec.h"

#include <gtest/gtest.h>

#include "tools/tabular/cell_text.h"

using namespace bexlo;
using namespace bexlo::tools::tabular;

namespace {

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SpecError& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST(ExtractJsonObject, AcceptsTheFormsModelsAnswerIn) {
  const Json expected = Json::parse(R"({"headers": ["Ad", "Yaş"], "rows": [["Ali", 3]]})");
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"plain", R"({"headers": ["Ad", "Yaş"], "rows": [["Ali", 3]]})"},
      {"fenced", "```json\n{\"headers\": [\"Ad\", \"Yaş\"], \"rows\": [[\"Ali\", 3]]}\n```"},
      {"fenced upper case", "  ```JSON {\"headers\": [\"Ad\", \"Yaş\"], \"rows\": [[\"Ali\", 3]]} ```  "},
      {"bare fence", "```\n{\"headers\": [\"Ad\", \"Yaş\"], \"rows\": [[\"Ali\", 3]]}\n```"},
      {"prose around", "Here is the table:\n{\"headers\": [\"Ad\", \"Yaş\"], \"rows\": [[\"Ali\", 3]]}\nEnjoy!"},
      {"single quotes", "{'headers': ['Ad', 'Yaş'], 'rows': [['Ali', 3]]}"},
      {"trailing commas", "{'headers': ['Ad', 'Yaş',], 'rows': [['Ali', 3],],}"},
  };
  for (const auto& [name, answer] : answers) {
    EXPECT_EQ(extract_json_object(answer), expected) << name;
  }
  // A brace inside a string does not end the object; an escaped quote does not end the string.
  EXPECT_EQ(extract_json_object(R"(x {"headers": ["a}", "b\"}"]} trailing {)"),
            Json::parse(R"({"headers": ["a}", "b\"}"]})"));
}

TEST(ExtractJsonObject, ReadsPythonWordsAndEscapes) {
  EXPECT_EQ(
      extract_json_object("{'styles': {'header_bold': True, 'banded_rows': False}, 'rows': [[None, 'it\\'s', -2.5]]}"),
      Json::parse(R"({"styles": {"header_bold": true, "banded_rows": false}, "rows": [[null, "it's", -2.5]]})"));
  EXPECT_EQ(extract_json_object(R"({'a': 'line\nnext \u015e'})"), (Json{{"a", "line\nnext Ş"}}));
}

TEST(ExtractJsonObject, NamesWhatIsWrong) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "The table planner returned an empty response."},
      {"  \n\t ", "The table planner returned an empty response."},
      {"I cannot make that table.", "The table planner did not return a JSON object."},
      {"```json\n[1, 2]\n```", "The table planner did not return a JSON object."},
      {R"({"headers": ["a", "b"], "rows": [)", "The table planner returned incomplete JSON."},
      {R"({"headers": ["a" "b"]})", "The table planner returned invalid JSON."},
      {"{'headers': [Maybe]}", "The table planner returned invalid JSON."},
  };
  for (const auto& [answer, message] : cases) {
    EXPECT_EQ(failure_of([&] { extract_json_object(answer); }), message) << answer;
  }
}

TEST(NormalizeTableSpec, CompletesTheShapeWithoutChangingValues) {
  const TableSpec spec = normalize_table_spec(Json::parse(R"({
    "sheet_name": "Q1/Q2: Sales", "title": "  Report  ",
    "headers": ["Name", "Count", "Flag", "Note"],
    "rows": [["a"], {"Name": "b", "Note": "=A2", "Other": 1}, ["c", 1.5, true, "  x "]],
    "styles": []})"));
  EXPECT_EQ(spec.sheet_name, "Q1_Q2_ Sales");
  EXPECT_EQ(spec.title, "Report");
  EXPECT_EQ(spec.headers, (std::vector<std::string>{"Name", "Count", "Flag", "Note"}));
  EXPECT_EQ(spec.rows.size(), 3u);
  EXPECT_EQ(Json(spec.rows[0]), Json::parse(R"(["a", null, null, null])"));
  EXPECT_EQ(Json(spec.rows[1]), Json::parse(R"(["b", null, null, "=A2"])"));
  EXPECT_EQ(Json(spec.rows[2]), Json::parse(R"(["c", 1.5, true, "  x "])"));
  EXPECT_EQ(spec.styles, Json::object());
}

TEST(NormalizeTableSpec, RefusesShapesItCannotRepair) {
  auto many = [](std::size_t count, const Json& item) {
    Json list = Json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(item);
    return list;
  };
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "The table specification must be a JSON object."},
      {Json::object(), "The generated table has no headers."},
      {Json{{"headers", Json::array()}}, "The generated table has no headers."},
      {Json{{"headers", "a,b"}}, "The generated table has no headers."},
      {Json{{"headers", many(257, "h")}}, "The generated table has too many columns."},
      {Json{{"headers", {"a", "  "}}}, "Table headers cannot be empty."},
      {Json{{"headers", {"a", nullptr}}}, "Table headers cannot be empty."},
      {Json{{"headers", {"a"}}, {"rows", "none"}}, "Table rows must be a list."},
      {Json{{"headers", {"a"}}, {"rows", nullptr}}, "Table rows must be a list."},
      {Json{{"headers", {"a"}}, {"rows", many(10001, Json::array())}}, "The generated table has too many rows."},
      {Json{{"headers", {"a"}}, {"rows", {"x"}}}, "Every table row must be a list of cells."},
      {Json{{"headers", {"a", "b"}}, {"rows", {{1, 2, 3}}}}, "A generated row contains more cells than headers."},
  };
  for (const auto& [spec, message] : cases) {
    EXPECT_EQ(failure_of([&] { normalize_table_spec(spec); }), message) << spec.dump().substr(0, 80);
  }
  EXPECT_EQ(normalize_table_spec(Json{{"headers", many(256, "h")}, {"rows", many(10000, Json::array())}}).rows.size(),
            10000u);
  EXPECT_EQ(normalize_table_spec(Json{{"headers", {"a"}}}).rows.size(), 0u);
}

TEST(NormalizeTableSpec, HeadersOfOtherTypesReadAsText) {
  const TableSpec spec = normalize_table_spec(Json::parse(R"({"headers": ["Name", 2024, 1.5, true]})"));
  EXPECT_EQ(spec.headers, (std::vector<std::string>{"Name", "2024", "1.5", "True"}));
}

TEST(SafeSheetName, MakesAnyNameUsable) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"Q1/Q2: Sales", "Q1_Q2_ Sales"},
      {std::string(40, 'x'), std::string(31, 'x')},
      {"a\\b*c?d[e]f", "a_b_c_d_e_f"},
      {"  'Budget'  ", "Budget"},
      {"''", "Sheet1"},
      {"   ", "Sheet1"},
      {"", "Sheet1"},
      {nullptr, "Sheet1"},
      {2024, "2024"},
      // Characters, not bytes, are counted.
      {"Şehirler ve nüfusları listesi (güncel)", "Şehirler ve nüfusları listesi ("},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(safe_sheet_name(value), name) << value.dump();
}

TEST(NormalizeColor, AcceptsHashAndAlphaFormsOnly) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {"#4f46e5", "4F46E5"}, {"FF4F46E5", "4F46E5"}, {"  ##4f46e5 ", "4F46E5"}, {"blue", "DEFAULT"},
      {"4F46E", "DEFAULT"},  {"GGGGGG", "DEFAULT"},  {nullptr, "DEFAULT"},      {123456, "123456"},
  };
  for (const auto& [value, color] : cases) EXPECT_EQ(normalize_color(value, "DEFAULT"), color) << value.dump();
}

TEST(ColumnIndex, ReadsNumbersHeadersAndNumberTexts) {
  const std::vector<std::string> headers = {"Ad", "Tutar", "3", "İl"};
  const std::vector<std::pair<Json, std::optional<std::size_t>>> cases = {
      {2, 1},
      {"2", 1},
      {" tutar ", 1},
      {"TUTAR", 1},
      {"Ad", 0},
      {4, 3},
      {"il", 3},
      {"3", 2},
      {5, std::nullopt},
      {0, std::nullopt},
      {"5", std::nullopt},
      {"Price", std::nullopt},
      {true, std::nullopt},
      {2.0, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [reference, index] : cases) EXPECT_EQ(column_index(reference, headers), index) << reference.dump();
  // A header that reads like a number wins over the column of that number.
  EXPECT_EQ(column_index("1", {"2", "1"}), 1u);
}

TEST(CellText, LowerCaseCoversTurkishAndOtherScripts) {
  EXPECT_EQ(lower("İSTANBUL Işık ÇĞÖŞÜ"), "istanbul işık çğöşü");
  EXPECT_EQ(lower("ΑΒΓ Москва ÀÉ"), "αβγ москва àé");
  EXPECT_EQ(cell_text(Json(2.0)), "2.0");
  EXPECT_EQ(cell_text(Json(false)), "False");
  EXPECT_EQ(decimal(" 1_000.5 "), 1000.5);
  EXPECT_EQ(decimal("0x10"), std::nullopt);
  EXPECT_EQ(decimal("inf"), std::nullopt);
  EXPECT_EQ(decimal("12abc"), std::nullopt);
}

}  // namespace
