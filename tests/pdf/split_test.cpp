#include "tools/pdf_split/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "output_files.h"
#include "pdf/pdf_error.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::pdf_split {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testkit::make_pdf;
using testkit::page_texts;
using testkit::TempDir;

std::vector<std::string> labelled(int first, int last) {
  std::vector<std::string> texts;
  for (int page = first; page <= last; ++page) texts.push_back("P page " + std::to_string(page));
  return texts;
}

class PdfTool : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path inputs = dir / "inputs";
  std::filesystem::path outputs = dir / "outputs";  // not made: the tools create it
};

struct SplitCase {
  std::string name;
  int page_count;
  std::vector<long long> points;
  std::vector<std::pair<int, int>> parts;  // 1-based inclusive
};

class Split : public PdfTool, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Split, WritesPartsAndAStoredArchiveOfThem) {
  const SplitCase& c = GetParam();
  make_pdf(inputs / "in.pdf", c.page_count, "P");

  const Json result = split_pdf("s1", "in.pdf", c.points, inputs, outputs, "Rapor 2024 ğüş.pdf");
  EXPECT_EQ(result.dump(), R"({"status":"PDF split successfully","download_url":"/outputs/s1_split.zip"})");

  std::vector<std::string> part_names, entry_names;
  for (std::size_t i = 0; i < c.parts.size(); ++i) {
    const auto [first, last] = c.parts[i];
    part_names.push_back("s1_part" + std::to_string(i + 1) + "_" + std::to_string(first) + "-" + std::to_string(last) +
                         ".pdf");
    // The archive names each part after the user's file and its pages.
    entry_names.push_back("Rapor 2024 ğüş_" + std::to_string(first) + "-" + std::to_string(last) + ".pdf");
    SCOPED_TRACE(part_names.back());
    EXPECT_THAT(page_texts(outputs / part_names.back()), ElementsAreArray(labelled(first, last)));
  }

  const std::vector<testkit::ZipEntry> entries = testkit::read_zip(outputs / "s1_split.zip");
  ASSERT_EQ(entries.size(), part_names.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, entry_names[i]);
    EXPECT_EQ(entries[i].method, 0) << "parts are stored, not compressed";
    EXPECT_EQ(entries[i].data, testkit::read_file(outputs / part_names[i])) << part_names[i];
  }

  std::vector<std::string> expected_files = part_names;
  expected_files.push_back("s1_split.zip");
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(files_in(outputs), expected_files);
}

TEST(SplitEntryStem, KeepsTheUsersNameWhereArchivesCan) {
  const std::string long_name = std::string(119, 'a') + "ğ.pdf";  // the cut falls inside the last letter
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Quarterly report.pdf", "Quarterly report"},
      {"", "document"},
      {"folder/inner\\name.v2.PDF", "name.v2"},
      {"a:b*c?.pdf", "a_b_c_"},
      {"trailing. .pdf", "trailing"},
      {"...pdf", "document"},
      {long_name, std::string(119, 'a')},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(entry_stem(given), expected) << given;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Split,
    ::testing::Values(SplitCase{"ThreeParts", 20, {10, 5, 5, 25}, {{1, 5}, {6, 10}, {11, 20}}},
                      SplitCase{"NoValidPointGivesOnePart", 20, {0, 20, 25}, {{1, 20}}},
                      SplitCase{"AtMostTenParts",
                                12,
                                {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                                {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}, {10, 12}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(PdfTool, SplitOfDamagedInputThrowsPdfError) {
  testkit::write_file(inputs / "bad.pdf", "plain text\n");
  EXPECT_THROW(split_pdf("s2", "bad.pdf", {1}, inputs, outputs), pdf::PdfError);
  EXPECT_THROW(split_pdf("s2", "missing.pdf", {1}, inputs, outputs), pdf::PdfError);
  EXPECT_THAT(files_in(outputs), IsEmpty());
}

TEST_F(PdfTool, DeleteKeepsTheOtherPagesInOrder) {
  make_pdf(inputs / "in.pdf", 8, "P");
  const Json result = delete_pdf_pages("d1", "in.pdf", "2, 4-6", inputs, outputs);
  EXPECT_EQ(result.dump(), R"({"status":"Pages deleted successfully","download_url":"/outputs/d1_deleted.pdf"})");
  EXPECT_THAT(page_texts(outputs / "d1_deleted.pdf"), ElementsAre("P page 1", "P page 3", "P page 7", "P page 8"));
  EXPECT_EQ(files_in(outputs), std::vector<std::string>{"d1_deleted.pdf"});
}

TEST_F(PdfTool, DeleteOfNothingValidKeepsEveryPage) {
  make_pdf(inputs / "in.pdf", 3, "P");
  delete_pdf_pages("d2", "in.pdf", "a, 3-1, 1-2-3", inputs, outputs);
  EXPECT_THAT(page_texts(outputs / "d2_deleted.pdf"), ElementsAreArray(labelled(1, 3)));
}

TEST_F(PdfTool, DeletingEveryPageIsRefusedAndWritesNothing) {
  make_pdf(inputs / "in.pdf", 5, "P");
  for (const std::string list : {"1-999999999", "1-5", "5,4,3,2,1"}) {
    SCOPED_TRACE(list);
    const Json result = delete_pdf_pages("d3", "in.pdf", list, inputs, outputs);
    EXPECT_EQ(result.dump(), R"({"status":"Error: Cannot delete all pages."})");
    EXPECT_THAT(files_in(outputs), IsEmpty());
  }
}

TEST_F(PdfTool, DeleteFromDamagedInputThrowsPdfError) {
  make_pdf(dir / "whole.pdf", 3, "P");
  const std::string whole = testkit::read_file(dir / "whole.pdf");
  testkit::write_file(inputs / "cut.pdf", whole.substr(0, whole.size() / 3));
  EXPECT_THROW(delete_pdf_pages("d4", "cut.pdf", "1", inputs, outputs), pdf::PdfError);
  EXPECT_THROW(delete_pdf_pages("d4", "missing.pdf", "1", inputs, outputs), pdf::PdfError);
  EXPECT_THAT(files_in(outputs), IsEmpty());
}

}  // namespace
}  // namespace bexlo::tools::pdf_split
