#include "pdf/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::pdf {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testkit::make_pdf;
using testkit::page_texts;
using testkit::TempDir;

std::vector<std::string> labelled(const std::string& label, std::vector<int> pages) {
  std::vector<std::string> texts;
  for (int page : pages) texts.push_back(label + " page " + std::to_string(page));
  return texts;
}

TEST(Document, MadePagesReadBackInOrder) {
  TempDir dir;
  make_pdf(dir / "a.pdf", 3, "A");
  EXPECT_EQ(testkit::page_count(dir / "a.pdf"), 3);
  EXPECT_THAT(page_texts(dir / "a.pdf"), ElementsAre("A page 1", "A page 2", "A page 3"));
}

TEST(Document, TextPageEscapesPdfStringCharacters) {
  TempDir dir;
  Document document = Document::create();
  document.append_text_page(R"(a (b) \c)");
  document.save(dir / "escaped.pdf");
  EXPECT_THAT(page_texts(dir / "escaped.pdf"), ElementsAre(R"(a (b) \c)"));
}

TEST(Document, NewDocumentHasNoPages) { EXPECT_EQ(Document::create().page_count(), 0); }

TEST(Document, AppendsAllPagesOrARange) {
  TempDir dir;
  make_pdf(dir / "a.pdf", 2, "A");
  make_pdf(dir / "b.pdf", 5, "B");
  Document target = Document::open(dir / "a.pdf");
  const Document source = Document::open(dir / "b.pdf");
  target.append_pages(source, 1, 3);
  target.append_pages(source);
  target.save(dir / "out.pdf");
  EXPECT_THAT(page_texts(dir / "out.pdf"), ElementsAre("A page 1", "A page 2", "B page 2", "B page 3", "B page 4",
                                                       "B page 1", "B page 2", "B page 3", "B page 4", "B page 5"));
}

TEST(Document, CopiedPagesOutliveTheirSource) {
  TempDir dir;
  make_pdf(dir / "b.pdf", 2, "B");
  Document target = Document::create();
  {
    const Document source = Document::open(dir / "b.pdf");
    target.append_pages(source);
  }
  target.save(dir / "out.pdf");
  EXPECT_THAT(page_texts(dir / "out.pdf"), ElementsAre("B page 1", "B page 2"));
}

struct KeepCase {
  std::vector<int> keep;            // 0-based
  std::vector<int> expected_pages;  // 1-based labels
};

class KeepPages : public ::testing::TestWithParam<KeepCase> {};

TEST_P(KeepPages, LeavesExactlyTheSelectionInOrder) {
  TempDir dir;
  make_pdf(dir / "in.pdf", 6, "P");
  Document document = Document::open(dir / "in.pdf");
  document.keep_pages(GetParam().keep);
  document.save(dir / "out.pdf");
  EXPECT_THAT(page_texts(dir / "out.pdf"), ElementsAreArray(labelled("P", GetParam().expected_pages)));
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepPages,
                         ::testing::Values(KeepCase{{0, 2, 4}, {1, 3, 5}}, KeepCase{{5}, {6}}, KeepCase{{0}, {1}},
                                           KeepCase{{1, 2, 3}, {2, 3, 4}},
                                           KeepCase{{0, 1, 2, 3, 4, 5}, {1, 2, 3, 4, 5, 6}}, KeepCase{{0, 5}, {1, 6}}));

TEST(Document, DeletesARange) {
  TempDir dir;
  make_pdf(dir / "in.pdf", 4, "P");
  Document document = Document::open(dir / "in.pdf");
  document.delete_pages(1, 2);
  EXPECT_EQ(document.page_count(), 2);
  document.save(dir / "out.pdf");
  EXPECT_THAT(page_texts(dir / "out.pdf"), ElementsAre("P page 1", "P page 4"));
}

TEST(Document, RejectsPagesOutsideTheDocument) {
  TempDir dir;
  make_pdf(dir / "in.pdf", 3, "P");
  Document document = Document::open(dir / "in.pdf");
  Document other = Document::create();
  EXPECT_THROW(other.append_pages(document, 0, 3), std::out_of_range);
  EXPECT_THROW(other.append_pages(document, -1, 0), std::out_of_range);
  EXPECT_THROW(other.append_pages(document, 2, 1), std::out_of_range);
  EXPECT_THROW(document.delete_pages(1, 3), std::out_of_range);
  EXPECT_THROW(document.page_text(3), std::out_of_range);
  EXPECT_THROW(document.keep_pages({1, 0}), std::invalid_argument);
  EXPECT_THROW(document.keep_pages({1, 1}), std::invalid_argument);
  EXPECT_THROW(document.keep_pages({3}), std::invalid_argument);
  EXPECT_THROW(document.append_pages(document), std::invalid_argument);
  EXPECT_EQ(document.page_count(), 3);
  EXPECT_EQ(other.page_count(), 0);
}

TEST(Document, RefusesPagesFromAnotherContext) {
  TempDir dir;
  make_pdf(dir / "in.pdf", 1, "P");
  Context own;
  const Document foreign = Document::open(dir / "in.pdf", own);
  Document target = Document::create();
  EXPECT_THROW(target.append_pages(foreign), std::invalid_argument);
}

TEST(Document, MovedDocumentKeepsWorking) {
  TempDir dir;
  make_pdf(dir / "in.pdf", 2, "P");
  Document first = Document::open(dir / "in.pdf");
  Document second = std::move(first);
  Document third = Document::create();
  third = std::move(second);
  EXPECT_EQ(third.page_count(), 2);
}

TEST(Document, EachThreadWorksInItsOwnContext) {
  TempDir dir;
  std::vector<std::vector<std::string>> texts(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string label = "T" + std::to_string(i);
      make_pdf(dir / (label + ".pdf"), 20, label);
      texts[i] = page_texts(dir / (label + ".pdf"));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(texts[i].size(), 20u);
    EXPECT_EQ(texts[i].back(), "T" + std::to_string(i) + " page 20");
  }
}

// MuPDF's message, word for word: mutool reports the same line for the file.
void expect_mupdf_message(const std::filesystem::path& path) {
  try {
    Document::open(path).page_count();
    ADD_FAILURE() << "opening " << path << " did not throw";
  } catch (const PdfError& error) {
    EXPECT_THAT(std::string(error.what()), Not(IsEmpty()));
    EXPECT_THAT(testkit::mutool_errors(path), Contains(std::string(error.what())));
  }
}

TEST(DocumentErrors, TextFileNamedPdf) {
  TempDir dir;
  testkit::write_file(dir / "notes.pdf", "these are notes, not a PDF\n");
  expect_mupdf_message(dir / "notes.pdf");
}

TEST(DocumentErrors, TruncatedPdf) {
  TempDir dir;
  make_pdf(dir / "whole.pdf", 3, "P");
  const std::string whole = testkit::read_file(dir / "whole.pdf");
  testkit::write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 3));
  expect_mupdf_message(dir / "cut.pdf");
}

TEST(DocumentErrors, MissingFile) {
  TempDir dir;
  expect_mupdf_message(dir / "absent.pdf");
  EXPECT_THROW(Document::open(dir / "absent.pdf"), PdfError);
}

TEST(DocumentErrors, SavingWhereNoFolderExists) {
  TempDir dir;
  Document document = Document::create();
  document.append_text_page("x");
  const auto target = dir / "no" / "such" / "folder.pdf";
  try {
    document.save(target);
    ADD_FAILURE() << "save did not throw";
  } catch (const PdfError& error) {
    EXPECT_THAT(error.what(), HasSubstr(target.string()));
  }
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace bexlo::pdf
