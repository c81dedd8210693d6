// PDF to PowerPoint with our own writer, and PowerPoint to PDF with the real
// LibreOffice, which also reads back what the writer made.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "doc_fixtures.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/ppt2pdf/conversions.h"

namespace bexlo::tools::ppt2pdf {
namespace {

namespace fs = std::filesystem;

class Office : public testkit::ToolFolders {
 protected:
  Office() : ToolFolders("bexlo-office") {}

  std::string failure_of(const std::function<void()>& run) {
    try {
      run();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

// Attribute values of `attribute` on every `element` of an XML text.
std::vector<std::int64_t> attributes(const std::string& xml, const std::string& element, const std::string& attribute) {
  std::vector<std::int64_t> values;
  const std::regex tag("<" + element + "\\b[^>]*\\b" + attribute + "=\"(-?\\d+)\"");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), tag); it != std::sregex_iterator(); ++it) {
    values.push_back(std::stoll((*it)[1]));
  }
  return values;
}

// PNG width and height from its header.
std::pair<int, int> png_size(const std::string& png) {
  auto u32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png.at(at)) << 24) | (static_cast<unsigned char>(png.at(at + 1)) << 16) |
           (static_cast<unsigned char>(png.at(at + 2)) << 8) | static_cast<unsigned char>(png.at(at + 3));
  };
  EXPECT_EQ(png.substr(1, 3), "PNG");
  return {u32(16), u32(20)};
}

TEST(SlideGeometry, FirstPageSetsTheSlideSize) {
  const SlideSize a4 = slide_size_for(595, 842);
  EXPECT_EQ(a4.width, 7556500);
  EXPECT_EQ(a4.height, 10693400);
  const SlideSize wide = slide_size_for(8064, 4032);
  EXPECT_EQ(wide.width, 51206400);
  EXPECT_EQ(wide.height, 25603200);
}

TEST(SlideGeometry, ResolutionIsClampedAndPagesStayUnderThePixelLimit) {
  EXPECT_EQ(rendering_dpi(1000), 600);
  EXPECT_EQ(rendering_dpi(100), 144);
  EXPECT_EQ(rendering_dpi(300), 300);
  // 2000 × 2000 points at 300 dpi would be 69.4 million pixels.
  const double scale = render_scale(2000, 2000, 300);
  EXPECT_LT(scale, 300 / 72.0);
  EXPECT_NEAR(2000 * scale * 2000 * scale, kPixelLimit, 1.0);
  EXPECT_DOUBLE_EQ(render_scale(595, 842, 300), 300 / 72.0);
}

TEST_F(Office, PagesBecomeCentredPicturesOnWhiteSlidesAndLibreOfficeReadsThemBack) {
  // A landscape page among portrait ones.
  testkit::make_sized_pdf(inputs / "deck.pdf", {{595, 842}, {842, 595}, {595, 842}});
  const Json result = pdf_to_presentation("deck.pdf", inputs, outputs, 144);
  EXPECT_EQ(result, (Json{{"status", "PDF converted to PowerPoint successfully"},
                          {"download_url", "/outputs/deck.pptx"},
                          {"page_count", 3},
                          {"dpi", 144},
                          {"mixed_page_sizes", true}}));
  EXPECT_FALSE(fs::exists(inputs / "deck.pdf")) << "the input is deleted at the end";
  EXPECT_EQ(folder(outputs), std::vector<std::string>{"deck.pptx"});

  const Json package = testkit::read_ooxml_package(outputs / "deck.pptx");
  const std::string presentation = package.at("xml").at("ppt/presentation.xml");
  EXPECT_EQ(attributes(presentation, "p:sldSz", "cx"), std::vector<std::int64_t>{7556500});
  EXPECT_EQ(attributes(presentation, "p:sldSz", "cy"), std::vector<std::int64_t>{10693400});
  EXPECT_EQ(attributes(presentation, "p:sldId", "id").size(), 3u);

  // The landscape page: fitted to the slide's width, white bars above and below.
  const std::string landscape = package.at("xml").at("ppt/slides/slide2.xml");
  // (The first a:off and a:ext belong to the slide's shape tree.)
  const double fit = 7556500.0 / 842;
  const auto height = static_cast<std::int64_t>(595 * fit);
  EXPECT_EQ(attributes(landscape, "a:ext", "cx").at(1), static_cast<std::int64_t>(842 * fit));
  EXPECT_NEAR(static_cast<double>(attributes(landscape, "a:ext", "cx").at(1)), 7556500, 1);
  EXPECT_EQ(attributes(landscape, "a:ext", "cy").at(1), height);
  EXPECT_EQ(attributes(landscape, "a:off", "x").at(1), 0);
  EXPECT_EQ(attributes(landscape, "a:off", "y").at(1), static_cast<std::int64_t>((10693400 - height) / 2.0));
  EXPECT_NE(landscape.find("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/>"), std::string::npos);
  const std::string layout = package.at("xml").at("ppt/slideLayouts/slideLayout1.xml");
  EXPECT_NE(layout.find("type=\"blank\""), std::string::npos);

  // Pictures at 144 dpi.
  std::map<std::string, std::pair<int, int>> pictures;
  for (const auto& entry : testkit::read_zip(outputs / "deck.pptx")) {
    if (entry.name.rfind("ppt/media/", 0) == 0) pictures[entry.name] = png_size(entry.data);
  }
  EXPECT_EQ(pictures["ppt/media/image1.png"], (std::pair<int, int>{1190, 1684}));
  EXPECT_EQ(pictures["ppt/media/image2.png"], (std::pair<int, int>{1684, 1190}));

  // LibreOffice opens it and finds one slide per page, of the slide's shape.
  fs::copy_file(outputs / "deck.pptx", inputs / "again.pptx");
  const Json back = presentation_to_pdf("again.pptx", inputs, outputs);
  EXPECT_EQ(back,
            (Json{{"status", "PowerPoint converted to PDF successfully"}, {"download_url", "/outputs/again.pdf"}}));
  const auto pages = testkit::pdf_page_sizes(outputs / "again.pdf");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) EXPECT_NEAR(page.width / page.height, 595.0 / 842.0, 0.01);
  EXPECT_EQ(folder(outputs), (std::vector<std::string>{"again.pdf", "deck.pptx"}));
}

TEST_F(Office, AHugePageIsRenderedWithinThePixelLimit) {
  testkit::make_sized_pdf(inputs / "huge.pdf", {{2000, 2000}});
  const Json result = pdf_to_presentation("huge.pdf", inputs, outputs, 300);
  EXPECT_EQ(result.at("dpi"), 300);
  const auto entries = testkit::read_zip(outputs / "huge.pptx");
  const auto picture = std::find_if(entries.begin(), entries.end(),
                                    [](const auto& entry) { return entry.name == "ppt/media/image1.png"; });
  ASSERT_NE(picture, entries.end());
  const auto [w, h] = png_size(picture->data);
  EXPECT_EQ(w, h);
  EXPECT_LE(static_cast<double>(w) * h, kPixelLimit);
  EXPECT_GT(static_cast<double>(w) * h, 0.999 * kPixelLimit);
}

TEST_F(Office, SameShapedPagesAreNotMixed) {
  testkit::make_sized_pdf(inputs / "same.pdf", {{400, 300}, {800, 600}});
  const Json result = pdf_to_presentation("same.pdf", inputs, outputs, 144);
  EXPECT_EQ(result.at("mixed_page_sizes"), false);
  EXPECT_EQ(result.at("dpi"), 144);
}

TEST_F(Office, PdfFailuresFailTheTaskAndLeaveNeitherInputNorOutput) {
  testkit::make_pdf(dir / "plain.pdf", 2, "secret");
  testkit::encrypt_pdf(dir / "plain.pdf", inputs / "locked.pdf");
  EXPECT_EQ(failure_of([&] { pdf_to_presentation("locked.pdf", inputs, outputs, 300); }),
            "Password-protected PDFs are not supported.");
  testkit::make_sized_pdf(inputs / "empty.pdf", {});
  EXPECT_EQ(failure_of([&] { pdf_to_presentation("empty.pdf", inputs, outputs, 300); }), "The PDF contains no pages.");
  testkit::write_file(inputs / "junk.pdf", "not a PDF");
  EXPECT_NE(failure_of([&] { pdf_to_presentation("junk.pdf", inputs, outputs, 300); }), "(no failure)");
  testkit::write_file(inputs / "repeats.pdf", testkit::repeated_page_tree_pdf());
  EXPECT_EQ(failure_of([&] { pdf_to_presentation("repeats.pdf", inputs, outputs, 300); }),
            "The PDF is damaged: its page tree cannot be read.");
  EXPECT_EQ(folder(inputs), std::vector<std::string>{});
  EXPECT_EQ(folder(outputs), std::vector<std::string>{});
}

TEST_F(Office, AnOldStylePptPresentationConvertsToo) {
  testkit::make_sized_pdf(inputs / "two.pdf", {{720, 540}, {720, 540}});
  pdf_to_presentation("two.pdf", inputs, dir.path(), 144);
  // LibreOffice writes the old binary format from our presentation.
  const testkit::TempDir profile{"bexlo-lo-profile"};
  testkit::command_output({"soffice", "-env:UserInstallation=file://" + profile.path().string(), "--headless",
                           "--convert-to", "ppt", "--outdir", inputs.string(), (dir / "two.pptx").string()});
  ASSERT_TRUE(fs::exists(inputs / "two.ppt"));
  const Json result = presentation_to_pdf("two.ppt", inputs, outputs);
  EXPECT_EQ(result.at("download_url"), "/outputs/two.pdf");
  const auto pages = testkit::pdf_page_sizes(outputs / "two.pdf");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NEAR(pages[0].width / pages[0].height, 720.0 / 540.0, 0.01);
}

TEST_F(Office, PresentationsLibreOfficeCannotReadFailWithItsMessage) {
  testkit::write_file(inputs / "broken.pptx", std::string("PK\x03\x04", 4) + "a damaged archive");
  EXPECT_EQ(failure_of([&] { presentation_to_pdf("broken.pptx", inputs, outputs); }),
            "LibreOffice error: Error: source file could not be loaded");
  // LibreOffice would read plain text as a Writer document and "convert" it.
  testkit::write_file(inputs / "text.pptx", "just some words, not a presentation\n");
  EXPECT_EQ(failure_of([&] { presentation_to_pdf("text.pptx", inputs, outputs); }),
            "LibreOffice error: the file is not a presentation LibreOffice can read.");
  EXPECT_EQ(failure_of([&] { presentation_to_pdf("absent.pptx", inputs, outputs); }),
            "Input file not found: " + (inputs / "absent.pptx").string());
  LibreOfficeOptions missing;
  missing.program = "soffice-not-installed-here";
  testkit::write_file(inputs / "any.pptx", "x");
  EXPECT_EQ(
      failure_of([&] { presentation_to_pdf("any.pptx", inputs, outputs, missing); }).rfind("LibreOffice error: ", 0),
      0u);
  EXPECT_EQ(folder(outputs), std::vector<std::string>{});
}

}  // namespace
}  // namespace bexlo::tools::ppt2pdf
