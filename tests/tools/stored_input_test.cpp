// The document tools read only what is stored in the inputs folder: a name
// from the queue that climbs out of it, or is absolute, finds nothing, and
// the file it points at is neither read nor removed.
#include <gtest/gtest.h>

#include "doc_fixtures.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/md2word/md2word.h"
#include "tools/pdf_compress/compress.h"
#include "tools/ppt2pdf/conversions.h"

namespace bexlo::tools {
namespace {

namespace fs = std::filesystem;

class NamesOutsideInputs : public testkit::ToolFolders {
 protected:
  NamesOutsideInputs() : ToolFolders("bexlo-outside") {}
  void SetUp() override {
    ToolFolders::SetUp();
    testkit::make_pdf(dir / "outside.pdf", 2, "outside");
    testkit::write_file(dir / "outside.md", "# Outside\n");
  }
  // The names by which a task could reach dir/<file> from inputs/.
  std::vector<std::string> names_of(const std::string& file) const {
    return {"../" + file, (dir / file).string(), "./../" + file};
  }
};

TEST_F(NamesOutsideInputs, AreRefusedByEveryDocumentTool) {
  for (const std::string& name : names_of("outside.pdf")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pdf_compress::compress_pdf(name, "extreme", inputs, outputs),
              (Json{{"error", "Input file not found."}}));
    EXPECT_THROW(ppt2pdf::pdf_to_presentation(name, inputs, outputs, 144), std::runtime_error);
    EXPECT_THROW(ppt2pdf::presentation_to_pdf(name, inputs, outputs), std::runtime_error);
    // Converting a PDF to slides removes its input afterwards: never this one.
    EXPECT_TRUE(fs::is_regular_file(dir / "outside.pdf"));
  }
  for (const std::string& name : names_of("outside.md")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(md2word::markdown_to_word(name, std::nullopt, inputs, outputs), (Json{{"error", "Input file not found."}}));
  }
  EXPECT_EQ(folder(outputs), std::vector<std::string>{});
}

}  // namespace
}  // namespace bexlo::tools
