// PDF compression against the real Ghostscript and MuPDF.
#include "tools/pdf_compress/compress.h"

#include <gtest/gtest.h>

#include "doc_fixtures.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::pdf_compress {
namespace {

namespace fs = std::filesystem;

class Compress : public testkit::ToolFolders {
 protected:
  Compress() : ToolFolders("bexlo-compress") {}

  // Only the output itself, no leftover part files.
  std::vector<std::string> output_names() const { return folder(outputs); }
};

CompressOptions without_ghostscript() {
  CompressOptions options;
  options.ghostscript = "gs-not-installed-here";
  return options;
}

TEST_F(Compress, AnAlreadyMinimalPdfComesBackByteForByteUnderTheOutputName) {
  testkit::make_pdf(inputs / "small.PDF", 1, "tiny");
  for (const CompressOptions& options : {CompressOptions{}, without_ghostscript()}) {
    const Json result = compress_pdf("small.PDF", "extreme", inputs, outputs, options);
    // handed back as it was, and saying so
    EXPECT_EQ(result,
              (Json{{"download_url", "/outputs/small_compressed.pdf"},
                    {"output_file", "small_compressed.pdf"},
                    {"unchanged", true},
                    {"status", "The PDF was already as small as this level makes it; it is returned unchanged."}}));
    EXPECT_EQ(testkit::read_file(outputs / "small_compressed.pdf"), testkit::read_file(inputs / "small.PDF"));
    EXPECT_EQ(output_names(), std::vector<std::string>{"small_compressed.pdf"});
  }
}

TEST_F(Compress, LevelsSetTheResolutionOfPictures) {
  // 360 pixels across 72 points: 360 dpi, above every level's threshold.
  testkit::make_picture_pdf(inputs / "photo.pdf", 360);
  const auto picture_width = [&](const std::string& quality) {
    const Json result = compress_pdf("photo.pdf", quality, inputs, outputs);
    EXPECT_EQ(result.value("output_file", ""), "photo_compressed.pdf") << result.dump();
    EXPECT_FALSE(result.contains("unchanged")) << result.dump();
    EXPECT_LT(fs::file_size(outputs / "photo_compressed.pdf"), fs::file_size(inputs / "photo.pdf"));
    const auto sizes = testkit::pdf_picture_sizes(outputs / "photo_compressed.pdf");
    EXPECT_EQ(sizes.size(), 1u) << quality;
    return sizes.empty() ? 0 : sizes.front().first;
  };
  EXPECT_EQ(picture_width("extreme"), 120);       // the 120 dpi settings
  EXPECT_EQ(picture_width("anything-else"), 72);  // /screen's own 72 dpi
  EXPECT_EQ(picture_width("high"), 150);          // /ebook
  EXPECT_EQ(picture_width("normal"), 360);        // /printer: below its threshold of 450 dpi
}

TEST_F(Compress, WithoutGhostscriptEveryLevelGivesTheSameCleanedSave) {
  testkit::make_picture_pdf(inputs / "photo.pdf", 200);
  std::string first;
  for (const char* quality : {"extreme", "high", "normal", "other"}) {
    const Json result = compress_pdf("photo.pdf", quality, inputs, outputs, without_ghostscript());
    ASSERT_EQ(result.value("output_file", ""), "photo_compressed.pdf") << result.dump();
    const std::string bytes = testkit::read_file(outputs / "photo_compressed.pdf");
    EXPECT_LT(bytes.size(), fs::file_size(inputs / "photo.pdf")) << "the picture stream is deflated";
    // Pictures keep their pixels: the fallback never resamples.
    EXPECT_EQ(testkit::pdf_picture_sizes(outputs / "photo_compressed.pdf"),
              (std::vector<std::pair<int, int>>{{200, 200}}));
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first) << quality;
  }
  EXPECT_EQ(output_names(), std::vector<std::string>{"photo_compressed.pdf"});
}

TEST_F(Compress, FailuresAreAnsweredInsideTheRecordAndLeaveNothing) {
  EXPECT_EQ(compress_pdf("absent.pdf", "extreme", inputs, outputs), (Json{{"error", "Input file not found."}}));
  testkit::write_file(inputs / "junk.pdf", "this is not a PDF at all\n");
  EXPECT_EQ(compress_pdf("junk.pdf", "extreme", inputs, outputs), (Json{{"error", "Failed to compress PDF."}}));
  testkit::make_pdf(inputs / "plain.pdf", 2, "secret");
  testkit::encrypt_pdf(inputs / "plain.pdf", inputs / "locked.pdf");
  EXPECT_EQ(compress_pdf("locked.pdf", "high", inputs, outputs),
            (Json{{"error", "Cannot compress a password-protected PDF."}}));
  EXPECT_EQ(compress_pdf("locked.pdf", "high", inputs, outputs, without_ghostscript()),
            (Json{{"error", "Cannot compress a password-protected PDF."}}));
  EXPECT_EQ(output_names(), std::vector<std::string>{});
}

TEST_F(Compress, APageTreeWhoseNodesRepeatEachOtherIsRefusedBeforeGhostscriptRuns) {
  const std::string pdf = testkit::repeated_page_tree_pdf();
  EXPECT_LT(pdf.size(), 2048u);
  testkit::write_file(inputs / "repeats.pdf", pdf);

  // A Ghostscript that leaves a mark when it is started at all.
  const fs::path marker = dir / "ghostscript-ran";
  const fs::path program = dir / "gs-marking";
  testkit::write_file(program, "#!/bin/sh\ntouch '" + marker.string() + "'\nexec gs \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  CompressOptions options;
  options.ghostscript = program.string();
  options.ghostscript_time_limit = std::chrono::seconds(30);

  EXPECT_EQ(compress_pdf("repeats.pdf", "extreme", inputs, outputs, options),
            (Json{{"error", "The PDF is damaged: its page tree cannot be read."}}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(output_names(), std::vector<std::string>{});
}

TEST(GhostscriptArguments, FollowTheLevelTable) {
  EXPECT_EQ(ghostscript_arguments("extreme", "/in/a.pdf", "/out/100%.pdf"),
            (std::vector<std::string>{"-sDEVICE=pdfwrite", "-dCompatibilityLevel=1.4", "-dPDFSETTINGS=/screen",
                                      "-dNOPAUSE", "-dQUIET", "-dBATCH", "-dColorImageResolution=120",
                                      "-dGrayImageResolution=120", "-dMonoImageResolution=120", "-dPrinted=false",
                                      "-sOutputFile=/out/100%%.pdf", "/in/a.pdf"}));
  EXPECT_EQ(ghostscript_arguments("Extreme", "/a", "/b").at(2), "-dPDFSETTINGS=/screen");
  EXPECT_EQ(ghostscript_arguments("Extreme", "/a", "/b").size(), 8u);
  EXPECT_EQ(ghostscript_arguments("high", "/a", "/b").at(2), "-dPDFSETTINGS=/ebook");
  EXPECT_EQ(ghostscript_arguments("normal", "/a", "/b").at(2), "-dPDFSETTINGS=/printer");
}

}  // namespace
}  // namespace bexlo::tools::pdf_compress
