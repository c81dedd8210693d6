#include "core/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <string>

using namespace std::string_literals;
namespace text = bexlo::text;
namespace paths = bexlo::paths;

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

TEST(Text, UniversalNewlinesTurnEveryLineEndIntoALineFeed) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb", "a\nb"}, {"a\rb", "a\nb"}, {"a\r\r\nb", "a\n\nb"}, {"a\n\rb\r", "a\n\nb\n"}, {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text::universal_newlines(input), expected) << input;
}

TEST(Text, WithoutPathsKeepsOnlyTheLastComponentOfAbsolutePaths) {
  const std::pair<std::string, std::string> cases[] = {
      {"Could not open or find the image: /srv/bexlo/shared-data/inputs/ab.jpg",
       "Could not open or find the image: ab.jpg"},
      {"cannot move /d/.uploads/u1 to /d/inputs/x.pdf: File name too long",
       "cannot move u1 to x.pdf: File name too long"},
      {"Input file not found: '/data/in/a b.png'.", "Input file not found: 'a b.png'."},
      {"(/tmp/x/run-1/) failed", "(run-1) failed"},
      {"fetch https://example.com/models/EDSR_x4.pb failed", "fetch https://example.com/models/EDSR_x4.pb failed"},
      {"between 1/2 and 3/4 and / alone", "between 1/2 and 3/4 and / alone"},
      {"no path here", "no path here"},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) EXPECT_EQ(text::without_paths(message), shown) << message;
}

TEST(Paths, DirectlyInsideResolvesLinksAndDotDot) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("bexlo-paths-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "inputs" / "sub");
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "inputs" / "link");
  EXPECT_TRUE(paths::directly_inside(root / "inputs", root / "inputs" / "a.txt"));
  EXPECT_FALSE(paths::directly_inside(root / "inputs", root / "inputs" / "sub" / "a.txt"));
  EXPECT_FALSE(paths::directly_inside(root / "inputs", root / "inputs" / ".." / "a.txt"));
  EXPECT_FALSE(paths::directly_inside(root / "inputs", root / "inputs" / "link" / "a.txt"));
  EXPECT_TRUE(paths::directly_inside(root / "inputs" / "sub" / "..", root / "inputs" / "a.txt"));
  fs::remove_all(root);
}

}  // namespace
