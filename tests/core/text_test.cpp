#include "core/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace std::string_literals;
namespace text = bexlo::text;

namespace {

TEST(Text, TrimRemovesAsciiWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(text::trim("   "), "");
  // Other control characters are not white space: they stay for the caller to judge.
  EXPECT_EQ(text::trim("\x1f"
                       "a\x1c"),
            "\x1f"
            "a\x1c");
  EXPECT_EQ(text::trim("\xC2\xA0x"), "\xC2\xA0x");
}

TEST(Text, WholeNumbersTakeOneOptionalSign) {
  const std::pair<std::string, std::optional<long long>> cases[] = {
      {"7", 7},
      {" +2 ", 2},
      {"-3", -3},
      {"0012", 12},
      {"99999999999999999999999", std::numeric_limits<long long>::max()},
      {"-99999999999999999999999", -std::numeric_limits<long long>::max()},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"3a", std::nullopt},
      {"1 2", std::nullopt},
      {"\x1f"
       "4",
       std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::whole_number(input), expected) << input;
}

TEST(Text, CleanUtf8ReplacesBrokenBytesAndDropsControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.pdf", "plain.pdf"},
      {"Ça va ünïcödé 日本 😀.pdf", "Ça va ünïcödé 日本 😀.pdf"},
      {"\xff\xfe"
       "a.pdf",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "a.pdf"},
      {"a\0b.pdf"s, "ab.pdf"},
      {"tab\there\r\n\x7f.pdf", "tabhere.pdf"},
      {"c1\xC2\x85.pdf", "c1.pdf"},                              // NEL, a C1 control
      {"over\xC0\xAF.pdf", "over\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},  // overlong "/"
      {"sur\xED\xA0\x80.pdf", "sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.pdf"},
      {"cut\xE6\x97", "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::clean_utf8(input), expected) << input;
}

}  // namespace
