#include "tools/pdf_split/page_ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace bexlo::tools::pdf_split {

void PrintTo(const PageRange& range, std::ostream* out) { *out << range.first << ".." << range.last; }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct SplitCase {
  std::string name;
  int page_count;
  std::vector<long long> points;
  std::vector<PageRange> expected;  // 0-based inclusive
};

class SplitRanges : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitRanges, CutsAtEachValidPoint) {
  const SplitCase& c = GetParam();
  EXPECT_THAT(split_ranges(c.page_count, c.points), ElementsAreArray(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRanges,
    ::testing::Values(SplitCase{"UnsortedWithDuplicateAndOutOfRange", 20, {10, 5, 5, 25}, {{0, 4}, {5, 9}, {10, 19}}},
                      SplitCase{"NoValidPointGivesWholeDocument", 20, {0, 20, 25}, {{0, 19}}},
                      SplitCase{"NoPointAtAll", 3, {}, {{0, 2}}},
                      SplitCase{"NegativeAndHugePointsIgnored", 4, {-1, 1LL << 40, 2}, {{0, 1}, {2, 3}}},
                      SplitCase{"EveryPageItsOwnPart", 3, {1, 2}, {{0, 0}, {1, 1}, {2, 2}}},
                      SplitCase{"ElevenPointsKeepTenPartsTheLastToTheEnd",
                                12,
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 11}}},
                      SplitCase{"EmptyDocumentHasNoRange", 0, {1, 2}, {}}),
    [](const auto& info) { return info.param.name; });

struct DeleteCase {
  std::string name;
  std::string pages_to_delete;
  int page_count;
  std::vector<int> kept_one_based;
};

class PagesToKeep : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(PagesToKeep, KeepsWhatTheListDoesNotName) {
  const DeleteCase& c = GetParam();
  std::vector<int> expected;
  for (int page : c.kept_one_based) expected.push_back(page - 1);
  EXPECT_THAT(pages_to_keep(c.pages_to_delete, c.page_count), ElementsAreArray(expected));
}

const std::vector<int> kAllEight = {1, 2, 3, 4, 5, 6, 7, 8};

INSTANTIATE_TEST_SUITE_P(
    Cases, PagesToKeep,
    ::testing::Values(
        DeleteCase{"NumberAndRange", "2, 4-6", 8, {1, 3, 7, 8}}, DeleteCase{"TwoHyphensSkipped", "1-2-3", 8, kAllEight},
        DeleteCase{"WordSkipped", "a", 8, kAllEight}, DeleteCase{"BackwardRangeNamesNothing", "6-4", 8, kAllEight},
        DeleteCase{"MissingStartSkipped", "-3", 8, kAllEight}, DeleteCase{"MissingEndSkipped", "3-", 8, kAllEight},
        DeleteCase{"FractionSkipped", "1.5", 8, kAllEight},
        DeleteCase{"PlusSignReadAsForSplitPoints", "+2, +4-+5", 8, {1, 3, 6, 7, 8}},
        DeleteCase{"ControlCharacterIsNoWhiteSpace",
                   "\x1f"
                   "2, 3\x1c",
                   8, kAllEight},
        DeleteCase{"AsciiWhiteSpaceTrimmed", "\v2\f,\r3\n", 8, {1, 4, 5, 6, 7, 8}},
        DeleteCase{"EmptyList", "", 8, kAllEight}, DeleteCase{"EmptyItemsSkipped", " , ,,3,", 8, {1, 2, 4, 5, 6, 7, 8}},
        DeleteCase{"SpacesAroundNumbersAndHyphen", "\t2 - 3 ,  5 ", 8, {1, 4, 6, 7, 8}},
        DeleteCase{"BadItemDoesNotSpoilOthers", "x, 1-2-3, 8", 8, {1, 2, 3, 4, 5, 6, 7}},
        DeleteCase{"NumbersOutsideDocumentIgnored", "0, 9, 100", 8, kAllEight},
        DeleteCase{"RangesClampToDocument", "0-2, 7-12", 8, {3, 4, 5, 6}},
        DeleteCase{"RangeWhollyPastTheEnd", "9-12", 8, kAllEight},
        DeleteCase{"OverlappingAndRepeated", "3-5, 4-6, 5, 5", 8, {1, 2, 7, 8}},
        DeleteCase{"OrderOfItemsDoesNotMatter", "7, 1", 8, {2, 3, 4, 5, 6, 8}},
        DeleteCase{"BeyondSixtyFourBitsCountsAsPastTheEnd",
                   "99999999999999999999999, 6-99999999999999999999999",
                   8,
                   {1, 2, 3, 4, 5}},
        DeleteCase{"EveryPage", "1-100", 100, {}}, DeleteCase{"HugeRangeOnSmallDocument", "1-999999999", 5, {}}),
    [](const auto& info) { return info.param.name; });

TEST(PagesToKeep, HugeRangesAreNeverEnumerated) {
  // Ten ranges of nine quintillion pages each: a per-page loop would never
  // end, and an interval walk only visits the ten pages the document has.
  std::string list;
  for (int i = 0; i < 10; ++i) list += "2-9000000000000000000,";
  EXPECT_THAT(pages_to_keep(list, 10), ElementsAre(0));
}

TEST(PagesToKeep, DocumentWithoutPagesKeepsNothing) { EXPECT_THAT(pages_to_keep("1", 0), IsEmpty()); }

}  // namespace
}  // namespace bexlo::tools::pdf_split
