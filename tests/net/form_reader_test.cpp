#include "net/form_reader.h"

#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bexlo::net {
namespace {

Form text_form(std::vector<std::pair<std::string, std::string>> fields) {
  Form form;
  for (auto& [name, value] : fields) form.fields.push_back(FormField{name, value, ""});
  return form;
}

Json error(std::string type, std::string field, std::string message, Json input) {
  return Json{{"type", type}, {"loc", Json::array({"body", field})}, {"msg", message}, {"input", input}};
}

TEST(FormReader, ListsEveryBadFieldInTheOrderRead) {
  testkit::TempDir spool;
  Form form = text_form({{"quality", "high"},
                         {"crop_x", "abc"},
                         {"target_width", "12.5"},
                         {"remove_white_bg", "maybe"},
                         {"scale", " 2.5 "},
                         {"count", "-42"},
                         {"flag", "YES"},
                         {"empty_text", ""}});
  form.files.emplace_back("files", "", "application/octet-stream", spool / "never-written");

  FormReader r(form);
  EXPECT_EQ(r.text("quality", "extreme"), "high");
  EXPECT_EQ(r.text("mode", "fast"), "fast");
  EXPECT_EQ(r.decimal("crop_x"), 0.0);
  EXPECT_EQ(r.whole("target_width"), 0);
  EXPECT_EQ(r.boolean("remove_white_bg", true), true);
  EXPECT_EQ(r.decimal("scale"), 2.5);
  EXPECT_EQ(r.whole("count"), -42);
  EXPECT_EQ(r.boolean("flag"), true);
  EXPECT_EQ(r.text("empty_text"), "");
  EXPECT_EQ(r.file("file"), nullptr);
  EXPECT_TRUE(r.files("files").empty());  // an empty filename is no file
  EXPECT_EQ(r.text("language"), "");
  EXPECT_EQ(r.optional_text("options"), std::nullopt);
  EXPECT_EQ(r.optional_decimal("crop_y"), std::nullopt);
  EXPECT_EQ(r.whole("missing_number", 7), 7);

  ASSERT_FALSE(r.ok());
  const Json expected = Json::array({
      error("float_parsing", "crop_x", "Input should be a valid number", "abc"),
      error("int_parsing", "target_width", "Input should be a valid integer", "12.5"),
      error("bool_parsing", "remove_white_bg", "Input should be a valid boolean", "maybe"),
      error("missing", "file", "Field required", nullptr),
      error("missing", "files", "Field required", nullptr),
      error("missing", "language", "Field required", nullptr),
  });
  EXPECT_EQ(r.errors(), expected);
  Response response = r.error_response();
  EXPECT_EQ(response.result(), http::status::unprocessable_entity);
  EXPECT_EQ(to_std(response[http::field::content_type]), "application/json");
  EXPECT_EQ(Json::parse(response.body().text), (Json{{"detail", expected}}));
}

TEST(FormReader, AllPresentAndValidIsOk) {
  testkit::TempDir spool;
  Form form = text_form({{"name", "a"}, {"name", "b"}, {"x", "1e3"}});
  form.files.emplace_back("file", "photo.png", "image/png", spool / "one");
  form.files.emplace_back("files", "a.pdf", "application/pdf", spool / "two");
  form.files.emplace_back("files", std::nullopt, "application/pdf", spool / "three");
  FormReader r(form);
  EXPECT_EQ(r.texts("name"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.text("name"), "a");
  EXPECT_EQ(r.decimal("x"), 1000.0);
  ASSERT_NE(r.file("file"), nullptr);
  EXPECT_EQ(*r.file("file")->filename(), "photo.png");
  EXPECT_EQ(r.files("files").size(), 2u);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.errors(), Json::array());
}

TEST(FormReader, CallerChecksJoinTheList) {
  Form form = text_form({{"mode", "sideways"}});
  FormReader r(form);
  std::string mode = r.text("mode");
  if (mode != "up" && mode != "down") r.add_error("mode", "enum", "Input should be 'up' or 'down'", mode);
  r.whole("pages");
  EXPECT_EQ(r.errors(), Json::array({error("enum", "mode", "Input should be 'up' or 'down'", "sideways"),
                                     error("missing", "pages", "Field required", nullptr)}));
}

TEST(FormValues, Decimal) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"3", 3.0},        {"-2.5", -2.5},    {"+4", 4.0},       {" 3 ", 3.0},   {"1e3", 1000.0},
      {"-1.5E-2", -0.015}, {".5", 0.5},     {"0", 0.0},        {"abc", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
      {"-infinity", std::nullopt}, {"1e999", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
      {"3 4", std::nullopt}, {"+-3", std::nullopt}, {"++3", std::nullopt}, {"3.5.1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(parse_decimal(text), expected);
  }
}

TEST(FormValues, Whole) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {" 12 ", 12},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"0x1F", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("'" + text + "'");
    EXPECT_EQ(parse_whole(text), expected);
  }
}

TEST(FormValues, Boolean) {
  for (const char* yes : {"true", "TRUE", "True", "1", "yes", "Yes", "on", "ON", " true "}) {
    SCOPED_TRACE(yes);
    EXPECT_EQ(parse_bool(yes), true);
  }
  for (const char* no : {"false", "False", "0", "no", "NO", "off", "Off"}) {
    SCOPED_TRACE(no);
    EXPECT_EQ(parse_bool(no), false);
  }
  for (const char* neither : {"", "2", "y", "n", "t", "f", "truthy", "nope", "-1"}) {
    SCOPED_TRACE(neither);
    EXPECT_EQ(parse_bool(neither), std::nullopt);
  }
}

}  // namespace
}  // namespace bexlo::net
