// The PDF-to-Word task body on its own: its record and its progress notes.
#include <gtest/gtest.h>

#include <regex>

#include "core/process.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/pdf2word/pdf2word.h"

using namespace bexlo;

namespace {

// A note names the page about to be converted, so five pages give notes for pages 2 to 5 at most
// and a single page gives none.
TEST(Pdf2WordTask, ReportsWhichPageIsNextAndNothingForOnePage) {
  testkit::TempDir shared("bexlo-pdf2word");
  testkit::make_pdf(shared / "inputs" / "five.pdf", 5, "Five");
  testkit::make_pdf(shared / "inputs" / "one.pdf", 1, "One");

  std::vector<std::string> steps;
  const auto record = tools::pdf2word::convert_pdf_to_word("five.pdf", shared / "inputs", shared / "outputs",
                                                           [&](const std::string& step) { steps.push_back(step); });
  EXPECT_EQ(record.value("output_file", ""), "five.docx") << record.dump();
  // Fatal, because front() on an empty vector is undefined.
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "Converting page 2 of 5...");
  for (const auto& step : steps) EXPECT_TRUE(std::regex_match(step, std::regex("Converting page [2-5] of 5[.]{3}")));
  // An upper limit and not an exact count: the test allows notes to be left out, but not more than
  // the four pages after the first.
  EXPECT_LE(steps.size(), 4u);

  // Emptied so that the notes of the second conversion are judged alone.
  steps.clear();
  tools::pdf2word::convert_pdf_to_word("one.pdf", shared / "inputs", shared / "outputs",
                                       [&](const std::string& step) { steps.push_back(step); });
  EXPECT_TRUE(steps.empty());
}

// Wrong input is answered with a record that holds an error text, not with an exception, and the
// text names the kind of file when it is recognised.
TEST(Pdf2WordTask, AFileThatIsNoPdfIsAnsweredSoAndLeavesNoOutput) {
  testkit::TempDir shared("bexlo-pdf2word");
  testkit::make_pdf(shared / "page.pdf", 1, "Photo");
  // A real JPEG, as a camera or a scanner gives: Ghostscript renders the page.
  process::Command render;
  render.argv = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=jpeg", "-r50",
                 "-sOutputFile=" + (shared / "inputs" / "photo.jpg").string(), (shared / "page.pdf").string()};
  // Has to come before the render, since Ghostscript writes photo.jpg into this folder.
  std::filesystem::create_directories(shared / "inputs");
  // Fatal, as the first case needs the picture to exist.
  ASSERT_TRUE(process::run(render).ok());
  // The name ends in .pdf but the content does not match, so the answer has to come from the bytes
  // of the file.
  testkit::write_file(shared / "inputs" / "notes.pdf", "plain text that only carries a PDF's name\n");

  const struct {
    const char* input;
    const char* error;
  } cases[] = {
      {"photo.jpg", "The file is not a PDF: it is a JPEG image."},
      {"notes.pdf", "The file is not a PDF."},
  };
  for (const auto& c : cases) {
    const auto record = tools::pdf2word::convert_pdf_to_word(c.input, shared / "inputs", shared / "outputs");
    EXPECT_EQ(record.value("error", ""), c.error) << record.dump();
    EXPECT_FALSE(record.contains("download_url")) << record.dump();
    // The name a successful conversion would use: the input's stem with .docx, as five.pdf gives
    // five.docx in the test above.
    const std::string output = std::filesystem::path(c.input).stem().string() + ".docx";
    EXPECT_FALSE(std::filesystem::exists(shared / "outputs" / output)) << output;
  }
}

}  // namespace
