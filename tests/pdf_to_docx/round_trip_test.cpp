// The converter on a real PDF: a report the test writes as DOCX, set into a
// PDF by LibreOffice, converted back to DOCX by us and read by two
// independent readers, LibreOffice and Pandoc.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "pdf_to_docx/convert.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

using namespace bexlo;

namespace {

// The folder, the source's description and the summary are static because the suite's setup fills
// them once and the checks only read them. The steps in the setup depend on each other: write the
// report, set it as PDF, convert it, then let LibreOffice read the result.
class RoundTrip : public ::testing::Test {
 protected:
  // LibreOffice starts slowly: its two runs are shared by every case.
  static void SetUpTestSuite() {
    dir = new testkit::TempDir("bexlo-pdf2docx");
    // Besides writing the file, this returns what was put into it: words, emphasis, table and the
    // texts around the picture. The checks take their expected values from there.
    source = new docx_testing::SourceDocument(docx_testing::write_source_docx(*dir / "report.docx"));
    docx_testing::libreoffice_convert({*dir / "report.docx"}, "pdf", dir->path());
    ASSERT_TRUE(std::filesystem::exists(*dir / "report.pdf"));
    // The converted file is called report.docx like the source, so it needs a folder of its own to
    // leave the source alone.
    std::filesystem::create_directories(*dir / "ours");
    summary = pdf_to_docx::convert_pdf_to_docx(*dir / "report.pdf", *dir / "ours" / "report.docx");
    // The filter name asks for UTF-8 text; the outcome, ours/report.txt, is what the word check
    // reads later.
    docx_testing::libreoffice_convert({*dir / "ours" / "report.docx"}, "txt:Text (encoded):UTF8", *dir / "ours");
    // Pages: a plain three-page PDF and the report, laid out again by LibreOffice.
    testkit::make_pdf(*dir / "three.pdf", 3, "Sheet");
    pdf_to_docx::convert_pdf_to_docx(*dir / "three.pdf", *dir / "ours" / "three.docx");
    std::filesystem::create_directories(*dir / "again");
    // These PDFs only serve to count and read pages; in "again" they can't overwrite the
    // report.pdf that they are compared with.
    docx_testing::libreoffice_convert({*dir / "ours" / "report.docx", *dir / "ours" / "three.docx"}, "pdf",
                                      *dir / "again");
  }
  static void TearDownTestSuite() {
    delete source;
    delete dir;
  }
  static std::filesystem::path converted() { return *dir / "ours" / "report.docx"; }

  // The checks, each on its own; one test runs them all so that LibreOffice
  // starts three times in all rather than three times per check.
  void BothReadersFindTheWordsInReadingOrder();
  void BoldAndItalicStayOnTheirWords();
  void HeadingsPictureAndTableKeepTheirPlace();
  void EveryPdfPageStaysAPageOfItsOwn();

  static testkit::TempDir* dir;
  static docx_testing::SourceDocument* source;
  static pdf_to_docx::Summary summary;
};

// Both pointers are null until the setup fills them, and deleting a null pointer does nothing.
testkit::TempDir* RoundTrip::dir = nullptr;
docx_testing::SourceDocument* RoundTrip::source = nullptr;
pdf_to_docx::Summary RoundTrip::summary;

// Joins the words with spaces and splits them again with normal_words, so that the source goes
// through the same normalising as the readers' text. The number of words may change on the way.
std::vector<std::string> lower(const std::vector<std::string>& words) {
  return docx_testing::normal_words([&] {
    std::string all;
    for (const auto& w : words) all += w + " ";
    return all;
  }());
}

void RoundTrip::BothReadersFindTheWordsInReadingOrder() {
  const auto expected = lower(source->words);
  const auto through_pandoc = docx_testing::normal_words(docx_testing::pandoc_read(converted(), "plain"));
  const auto through_libreoffice = docx_testing::normal_words(testkit::read_file(*dir / "ours" / "report.txt"));
  // Each reader is measured against the source and not against the other, so a loss that both
  // share still shows.
  const double pandoc_agreement = docx_testing::word_agreement(expected, through_pandoc);
  const double libreoffice_agreement = docx_testing::word_agreement(expected, through_libreoffice);
  std::cout << "word agreement over " << expected.size() << " words: Pandoc " << pandoc_agreement << ", LibreOffice "
            << libreoffice_agreement << "\n";
  RecordProperty("pandoc_word_agreement", std::to_string(pandoc_agreement));
  RecordProperty("libreoffice_word_agreement", std::to_string(libreoffice_agreement));
  // Up to one per cent may differ, which leaves room for a reader's own habits but not for a lost
  // paragraph or a wrong column order.
  EXPECT_GE(pandoc_agreement, 0.99);
  EXPECT_GE(libreoffice_agreement, 0.99);
  EXPECT_EQ(summary.pages, testkit::page_count(*dir / "report.pdf"));

  // The six paragraphs of the two columns stay six, even the one that the
  // column break cuts in two.
  ASSERT_EQ(testkit::page_count(*dir / "report.pdf"), 1);
  const std::string plain = docx_testing::pandoc_read(converted(), "plain");
  // Counting starts at the sentence that introduces the columns. Pandoc puts a blank line between
  // paragraphs and ends with a single newline, so six paragraphs after that sentence give six
  // "\n\n", one before each.
  const auto columns = plain.substr(plain.find("two columns."));
  std::size_t paragraphs = 0;
  for (auto at = columns.find("\n\n"); at != std::string::npos; at = columns.find("\n\n", at + 2)) ++paragraphs;
  EXPECT_EQ(paragraphs, 6u) << columns;
}

// Collects the normalised words inside **bold** or *italic* spans of Pandoc's Markdown. Being a
// set, the result says which words are emphasised, not how often or where.
std::set<std::string> emphasised(std::string markdown, bool bold) {
  std::set<std::string> out;
  std::string body;
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind('#', 0) != 0) body += line + "\n";  // headings are bold by nature
  }
  const std::regex strong(R"(\*\*([^*]+)\*\*)");
  const std::regex emph(R"(\*([^*]+)\*)");
  for (std::sregex_iterator it(body.begin(), body.end(), strong), end; it != end; ++it) {
    if (bold) {
      for (const auto& w : docx_testing::normal_words((*it)[1])) out.insert(w);
    }
  }
  if (!bold) {
    // Bold spans go first, because the italic pattern would also match the inner "*a*" of "**a**".
    // From "**a** *b*" only "b" is left to find.
    const std::string plain = std::regex_replace(body, strong, " ");
    for (std::sregex_iterator it(plain.begin(), plain.end(), emph), end; it != end; ++it) {
      for (const auto& w : docx_testing::normal_words((*it)[1])) out.insert(w);
    }
  }
  return out;
}

void RoundTrip::BoldAndItalicStayOnTheirWords() {
  const std::string markdown = docx_testing::pandoc_read(converted(), "markdown");
  std::set<std::string> bold, italic;
  // The source lists single words, so the first normalised word is taken; at(0) throws if nothing
  // is left of one.
  for (const auto& w : source->bold) bold.insert(docx_testing::normal_words(w).at(0));
  for (const auto& w : source->italic) italic.insert(docx_testing::normal_words(w).at(0));
  // Equal sets catch emphasis that spread to neighbouring words as well as emphasis that was lost.
  EXPECT_EQ(emphasised(markdown, true), bold) << markdown;
  EXPECT_EQ(emphasised(markdown, false), italic) << markdown;
}

void RoundTrip::HeadingsPictureAndTableKeepTheirPlace() {
  const std::string markdown = docx_testing::pandoc_read(converted(), "markdown");
  std::vector<std::string> headings;  // Markdown heading lines, emphasis marks removed
  std::istringstream lines(markdown);
  for (std::string line; std::getline(lines, line);) {
    // Asterisks go before the test for "#", so a heading compares equal whether or not Pandoc
    // marks its text as bold.
    std::erase(line, '*');
    if (line.rfind('#', 0) == 0) headings.push_back(line);
  }
  EXPECT_EQ(headings, (std::vector<std::string>{"# Quarterly Report of the Northern Office", "## Highlights"}))
      << markdown;
  EXPECT_NE(markdown.find("2^nd^ quarter"), std::string::npos) << "a raised ordinal stays raised\n" << markdown;
  EXPECT_EQ(markdown.find("> "), std::string::npos) << "body text is not indented like a quotation\n" << markdown;

  const auto picture = markdown.find("![");
  ASSERT_NE(picture, std::string::npos) << markdown;
  // find gives the largest value when the text is missing, so this fails for a lost text as well
  // as for one after the picture.
  EXPECT_LT(markdown.find(source->before_picture), picture);
  EXPECT_GT(markdown.find(source->after_picture + " by region"), picture);
  EXPECT_EQ(summary.pictures, 1);

  const std::string html = docx_testing::pandoc_read(converted(), "html");
  const auto table = html.find("<table");
  ASSERT_NE(table, std::string::npos) << html;
  EXPECT_EQ(summary.tables, 1);
  std::vector<std::string> cells;
  // Matches header and data cells alike, skips a <p> wrapper and takes the text up to the next
  // tag.
  const std::regex cell(R"(<t[dh](?:\s[^>]*)?>\s*(?:<p>)?([^<]*))");
  const std::string table_html = html.substr(table, html.find("</table>") - table);
  for (std::sregex_iterator it(table_html.begin(), table_html.end(), cell), end; it != end; ++it) {
    cells.push_back((*it)[1]);
  }
  std::vector<std::string> expected;
  // The source table is flattened row by row, the order in which HTML lists its cells.
  for (const auto& row : source->table) expected.insert(expected.end(), row.begin(), row.end());
  EXPECT_EQ(cells, expected) << table_html;
  std::string document;
  std::vector<std::string> media;
  for (const auto& entry : testkit::read_zip(converted())) {
    if (entry.name == "word/document.xml") document = entry.data;
    // In a PNG the colour type is byte 25: 8 bytes of signature, 8 of chunk length and type, 8 of
    // width and height and 1 of bit depth come before it.
    if (entry.name.starts_with("word/media/")) {
      media.push_back(entry.name);
      // The picture's transparent half stays transparent: PNG colour type 6, RGB with alpha.
      EXPECT_TRUE(entry.data.size() > 25 && entry.data.compare(1, 3, "PNG") == 0 && entry.data[25] == 6) << entry.name;
    }
  }
  EXPECT_EQ(media.size(), 1u);
  EXPECT_NE(document.find("<w:tblBorders>"), std::string::npos) << "the table was drawn with rules";
}

void RoundTrip::EveryPdfPageStaysAPageOfItsOwn() {
  // If our DOCX took more room than the original, its text would spill over and LibreOffice would
  // make more pages.
  EXPECT_EQ(testkit::page_count(*dir / "again" / "report.pdf"), testkit::page_count(*dir / "report.pdf"));
  // Equal counts could hide text that moved to a neighbouring page, so here each page must hold
  // exactly its own line.
  EXPECT_EQ(testkit::page_texts(*dir / "again" / "three.pdf"),
            (std::vector<std::string>{"Sheet page 1", "Sheet page 2", "Sheet page 3"}));
}

// A failed ASSERT leaves only the check it stands in, so the later ones still run. Each block ends
// its SCOPED_TRACE, and a failure is reported under the name of its own check.
TEST_F(RoundTrip, ReportReadsBackWholeInLibreOfficeAndPandoc) {
  {
    SCOPED_TRACE("BothReadersFindTheWordsInReadingOrder");
    BothReadersFindTheWordsInReadingOrder();
  }
  {
    SCOPED_TRACE("BoldAndItalicStayOnTheirWords");
    BoldAndItalicStayOnTheirWords();
  }
  {
    SCOPED_TRACE("HeadingsPictureAndTableKeepTheirPlace");
    HeadingsPictureAndTableKeepTheirPlace();
  }
  {
    SCOPED_TRACE("EveryPdfPageStaysAPageOfItsOwn");
    EveryPdfPageStaysAPageOfItsOwn();
  }
}

}  // namespace
