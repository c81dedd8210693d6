#include "tools/pdf_merge/merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "output_files.h"
#include "pdf/pdf_error.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::pdf_merge {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testkit::make_pdf;
using testkit::page_texts;
using testkit::TempDir;

class Merge : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path inputs = dir / "inputs";
  std::filesystem::path outputs = dir / "outputs";  // not made: the tool creates it
};

TEST_F(Merge, AppendsEveryInputInOrder) {
  make_pdf(inputs / "a.pdf", 2, "A");
  make_pdf(inputs / "b.pdf", 3, "B");
  make_pdf(inputs / "c.pdf", 1, "C");

  const Json result = merge_pdfs("t1", {"a.pdf", "b.pdf", "c.pdf"}, inputs, outputs);

  EXPECT_EQ(result.dump(), R"({"status":"PDFs merged successfully","download_url":"/outputs/t1_merged.pdf"})");
  EXPECT_THAT(page_texts(outputs / "t1_merged.pdf"),
              ElementsAre("A page 1", "A page 2", "B page 1", "B page 2", "B page 3", "C page 1"));
  EXPECT_TRUE(testkit::part_files_in(outputs).empty());
}

TEST_F(Merge, SingleInputIsCopied) {
  make_pdf(inputs / "a.pdf", 2, "A");
  merge_pdfs("t2", {"a.pdf"}, inputs, outputs);
  EXPECT_THAT(page_texts(outputs / "t2_merged.pdf"), ElementsAre("A page 1", "A page 2"));
}

TEST_F(Merge, SameInputTwice) {
  make_pdf(inputs / "a.pdf", 1, "A");
  merge_pdfs("t3", {"a.pdf", "a.pdf"}, inputs, outputs);
  EXPECT_THAT(page_texts(outputs / "t3_merged.pdf"), ElementsAre("A page 1", "A page 1"));
}

TEST_F(Merge, EmptyListIsRefused) {
  try {
    merge_pdfs("t4", {}, inputs, outputs);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No files provided for merging.");
  }
}

TEST_F(Merge, DamagedOrMissingInputFailsWithoutOutput) {
  make_pdf(inputs / "a.pdf", 1, "A");
  testkit::write_file(inputs / "bad.pdf", "not a pdf at all\n");
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"a.pdf", "bad.pdf"}, {"bad.pdf", "a.pdf"}, {"a.pdf", "gone.pdf"}}) {
    SCOPED_TRACE(names.back());
    EXPECT_THROW(merge_pdfs("t5", names, inputs, outputs), pdf::PdfError);
    EXPECT_THAT(files_in(outputs), IsEmpty());
  }
}

}  // namespace
}  // namespace bexlo::tools::pdf_merge
