// Text recognition with the real OpenCV and Tesseract on pictures the tests
// render themselves.
#include "tools/ocr/ocr.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

#include <cmath>
#include <opencv2/imgcodecs.hpp>

#include "doc_fixtures.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::ocr {
namespace {

namespace fs = std::filesystem;

TEST(OcrCleanup, StripsOneStrayMarkAfterTheLastWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uzak 7", "uzak"},
      {"bekle. >", "bekle."},
      {"olabilir", "olabilir"},
      {"A B", "A"},
      {"sayfa 12", "sayfa 12"},  // two digits are not one character
      {"son b", "son b"},        // lower-case letters stay
      {"a B 7", "a B"},          // one removal only
      {"word   \t", "word"},     // trailing white space alone
      {"yol\t|  ", "yol"},
      {"x _", "x"},
      {"köşe ]", "köşe"},
      {"kapı Ş", "kapı Ş"},  // only A to Z
      {"7", "7"},            // nothing before it
      {" Q", ""},
      {"a. .", "a. ."},
  };
  for (const auto& [line, cleaned] : cases) EXPECT_EQ(clean_text(line), cleaned) << line;
  EXPECT_EQ(clean_text("bir 1\n\niki  \n\nüç X\n"), "bir\n\niki\n\nüç\n");
  EXPECT_EQ(clean_text(""), "");
}

// Unicode code points of UTF-8 text, white space runs folded to one space.
std::u32string code_points(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
    for (int k = 1; k < length && i + k < text.size(); ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += length;
    const bool space = code == ' ' || code == '\n' || code == '\t' || code == '\r' || code == '\f';
    if (space) {
      if (!out.empty() && out.back() != U' ') out += U' ';
    } else {
      out += code;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return out;
}

// Character error rate: edit distance over the reference's length.
double character_error_rate(const std::string& reference, const std::string& recognised) {
  const std::u32string a = code_points(reference);
  const std::u32string b = code_points(recognised);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return static_cast<double>(row[b.size()]) / static_cast<double>(a.size());
}

class Ocr : public ::testing::Test {
 protected:
  static Recognizer& recognizer() {
    // The language data loads once for all tests; kept to the end of the
    // process, past Tesseract's own caches.
    static Recognizer* shared = new Recognizer;
    return *shared;
  }
  testkit::TempDir dir{"bexlo-ocr"};
  fs::path inputs = dir / "inputs";
  fs::path outputs = dir / "outputs";
  void SetUp() override { fs::create_directories(inputs); }

  std::string failure_of(const std::string& name) {
    try {
      recognizer().recognize_file(name, inputs, outputs);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

const std::string kTurkish = "Çalışma odasında ılık bir çay içtik. İstanbul'un öğle güneşi şöyle parlıyordu.";
const std::string kEnglish = "The quick brown fox jumps over the lazy dog, twice in 2024.";

TEST_F(Ocr, ReadsTurkishAndEnglishAndWritesTextAndSearchablePdf) {
  testkit::render_html_to_png("<p>" + kTurkish + "</p><p>" + kEnglish + "</p>", inputs / "scan.png", 100);
  const Json result = recognizer().recognize_file("scan.png", inputs, outputs);
  ASSERT_TRUE(result.contains("full_text")) << result.dump();
  EXPECT_EQ(result.at("output_file"), "scan_ocr.md");
  EXPECT_EQ(result.at("pdf_url"), "/outputs/scan_ocr.pdf");
  const std::string text = result.at("full_text");
  EXPECT_EQ(testkit::read_file(outputs / "scan_ocr.md"), text);

  const double cer = character_error_rate(kTurkish + " " + kEnglish, text);
  std::cout << "character error rate: " << cer << "\n";
  RecordProperty("character_error_rate", std::to_string(cer));
  EXPECT_LT(cer, 0.03) << text;
  for (const char* word : {"ılık", "İstanbul'un", "öğle", "şöyle", "Çalışma", "içtik.", "quick", "2024."}) {
    EXPECT_NE(text.find(word), std::string::npos) << word << " in " << text;
  }

  // The searchable PDF's hidden text layer reads back as the same words.
  const std::string layer =
      testkit::command_output({"mutool", "draw", "-q", "-F", "txt", (outputs / "scan_ocr.pdf").string()});
  EXPECT_LT(character_error_rate(kTurkish + " " + kEnglish, layer), 0.05) << layer;
  EXPECT_EQ(testkit::page_count(outputs / "scan_ocr.pdf"), 1);
  EXPECT_EQ(testkit::pdf_picture_sizes(outputs / "scan_ocr.pdf").size(), 1u);
}

TEST_F(Ocr, APictureOpenCvCannotDecodeIsReadAsItIs) {
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", dir / "page.png", 150);
  Pix* pix = pixRead((dir / "page.png").string().c_str());
  ASSERT_NE(pix, nullptr);
  Pix* grey = pixConvertTo8(pix, 0);
  ASSERT_EQ(pixWrite((inputs / "page.gif").string().c_str(), grey, IFF_GIF), 0);
  pixDestroy(&grey);
  pixDestroy(&pix);
  const Json result = recognizer().recognize_file("page.gif", inputs, outputs);
  EXPECT_LT(character_error_rate(kEnglish, result.at("full_text")), 0.05) << result.dump();
  EXPECT_TRUE(fs::exists(outputs / "page_ocr.pdf"));
}

TEST_F(Ocr, WhatIsNeitherAPictureNorAPdfFailsTheTaskAndLeavesNothing) {
  testkit::write_file(inputs / "noise.png", "\x89PNG but then nothing of the sort");
  EXPECT_EQ(failure_of("noise.png"), "The file could not be read as an image.");
  testkit::write_file(inputs / "broken.pdf", "%PDF-1.4\nnothing a reader could use\n");
  EXPECT_EQ(failure_of("broken.pdf").rfind("The PDF could not be read: ", 0), 0u) << failure_of("broken.pdf");
  EXPECT_EQ(failure_of("absent.png"), "Input file not found: " + (inputs / "absent.png").string());
  EXPECT_FALSE(fs::exists(outputs) && !fs::is_empty(outputs));
  // And the recogniser still works afterwards.
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", inputs / "after.png", 80);
  EXPECT_LT(character_error_rate(kEnglish, recognizer().recognize_file("after.png", inputs, outputs).at("full_text")),
            0.05);
}

// What the `tesseract` program reads in a picture with its own defaults.
std::string plain_tesseract(const fs::path& picture) {
  return testkit::command_output({"tesseract", picture.string(), "stdout", "-l", "tur+eng"});
}

const std::string kPage =
    "<h2>Function reference</h2><p>" + kEnglish + "</p><p>" + kTurkish +
    "</p><p>Each option takes a value; a missing value stops the program with an error message.</p>";
const std::string kPageText = "Function reference " + kEnglish + " " + kTurkish +
                              " Each option takes a value; a missing value stops the program with an error message.";

TEST_F(Ocr, ReadsCleanTextAtEveryResolutionAtLeastAsWellAsTesseractAlone) {
  // From screen resolution, where enlarging pays, to scan resolution, where
  // the picture must reach Tesseract as it is.
  for (const int dpi : {60, 100, 200, 300}) {
    const std::string name = "page" + std::to_string(dpi) + ".png";
    testkit::render_html_to_png(kPage, inputs / name, dpi);
    const std::string ours = recognizer().recognize_file(name, inputs, outputs).at("full_text");
    const double ours_cer = character_error_rate(kPageText, ours);
    const double plain_cer = character_error_rate(kPageText, plain_tesseract(inputs / name));
    std::cout << dpi << " dpi: ours " << ours_cer << ", tesseract " << plain_cer << "\n";
    EXPECT_LE(ours_cer, plain_cer * 1.1 + 0.005) << dpi << " dpi: " << ours;
    if (dpi >= 200) {
      EXPECT_NE(ours.find("Function reference"), std::string::npos) << ours;
    }
  }
}

// A page of Debian's own documentation (scripts/packages.txt installs it):
// typeset text with headings, lists and file names.
const fs::path kManual = "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf";

TEST_F(Ocr, ReadsARealManualPageAtScreenAndScanResolutionAsWellAsTesseractAlone) {
  ASSERT_TRUE(fs::exists(kManual)) << "install the packages of scripts/packages.txt";
  const std::string truth = testkit::command_output({"mutool", "draw", "-q", "-F", "txt", kManual.string(), "2"});
  for (const int dpi : {70, 300}) {
    const std::string name = "manual" + std::to_string(dpi) + ".png";
    testkit::command_output(
        {"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", (inputs / name).string(), kManual.string(), "2"});
    const std::string ours = recognizer().recognize_file(name, inputs, outputs).at("full_text");
    const double ours_cer = character_error_rate(truth, ours);
    const double plain_cer = character_error_rate(truth, plain_tesseract(inputs / name));
    std::cout << dpi << " dpi: ours " << ours_cer << ", tesseract " << plain_cer << "\n";
    EXPECT_LE(ours_cer, plain_cer * 1.1 + 0.005) << dpi << " dpi: " << ours;
  }
}

TEST_F(Ocr, EnlargesOnlyWhereTheTextIsSmall) {
  for (const auto& [dpi, enlarged] : std::vector<std::pair<int, bool>>{{60, true}, {100, true}, {300, false}}) {
    const fs::path png = dir / ("size" + std::to_string(dpi) + ".png");
    testkit::render_html_to_png(kPage, png, dpi);
    const cv::Mat grey = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
    const double height = text_height(grey);
    // 16-point text: its letters are about a third of the font size high.
    EXPECT_NEAR(height, 16.0 / 72.0 * dpi * 0.55, 16.0 / 72.0 * dpi * 0.25) << dpi;
    EXPECT_EQ(enlargement_for(height, static_cast<double>(grey.total())) > 1, enlarged) << dpi << " dpi, " << height;
  }
  EXPECT_EQ(text_height(cv::Mat(100, 100, CV_8UC1, cv::Scalar(255))), 0);  // a blank picture
  EXPECT_EQ(enlargement_for(0, 1e6), 1);
  EXPECT_EQ(enlargement_for(4, 1e6), 4);         // at most four times
  EXPECT_NEAR(enlargement_for(4, 50e6), std::sqrt(2.0), 1e-9);  // and within 100 million pixels
}

// The rendered page of a one-page PDF at `dpi`, as OpenCV decodes it.
cv::Mat rendered(const fs::path& pdf, double dpi, const fs::path& png) {
  testkit::command_output({"mutool", "draw", "-q", "-r", std::to_string(dpi), "-o", png.string(), pdf.string(), "1"});
  return cv::imread(png.string(), cv::IMREAD_COLOR);
}

TEST_F(Ocr, TheSearchablePdfShowsTheOriginalPictureAtItsOwnResolution) {
  // A 546 × 257 picture of red and black text, as a file without a
  // resolution, with 150 dpi, and as a JPEG with 200 dpi.
  testkit::render_html_to_png("<p style=\"color: #c00000\">" + kEnglish + "</p><p>" + kTurkish + "</p>",
                              dir / "full.png", 100);
  const cv::Mat full = cv::imread((dir / "full.png").string(), cv::IMREAD_COLOR);
  ASSERT_GE(full.cols, 546);
  ASSERT_GE(full.rows, 257);
  const cv::Mat picture = full(cv::Rect(0, 0, 546, 257)).clone();
  ASSERT_TRUE(cv::imwrite((inputs / "plain.png").string(), picture));
  Pix* pix = pixRead((inputs / "plain.png").string().c_str());
  ASSERT_NE(pix, nullptr);
  pixSetResolution(pix, 150, 150);
  ASSERT_EQ(pixWrite((inputs / "dense.png").string().c_str(), pix, IFF_PNG), 0);
  pixSetResolution(pix, 200, 200);
  ASSERT_EQ(pixWriteJpeg((inputs / "photo.jpg").string().c_str(), pix, 95, 0), 0);
  pixDestroy(&pix);

  struct Case {
    std::string name;
    double dpi;
    double tolerance;  // mean difference per channel, 0-255
  };
  for (const Case& c : {Case{"plain.png", 72, 1.0}, Case{"dense.png", 150, 1.0}, Case{"photo.jpg", 200, 3.0}}) {
    const Json result = recognizer().recognize_file(c.name, inputs, outputs);
    const fs::path pdf = outputs / (fs::path(c.name).stem().string() + "_ocr.pdf");
    ASSERT_TRUE(fs::exists(pdf)) << result.dump();
    const auto sizes = testkit::pdf_page_sizes(pdf);
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_NEAR(sizes[0].width, 546 * 72.0 / c.dpi, 0.01) << c.name;
    EXPECT_NEAR(sizes[0].height, 257 * 72.0 / c.dpi, 0.01) << c.name;
    EXPECT_EQ(testkit::pdf_picture_sizes(pdf), (std::vector<std::pair<int, int>>{{546, 257}})) << c.name;
    // Drawn at the picture's own resolution the page is the picture, in colour.
    const cv::Mat page = rendered(pdf, c.dpi, dir / "page.png");
    const cv::Mat original = cv::imread((inputs / c.name).string(), cv::IMREAD_COLOR);
    ASSERT_EQ(page.size(), original.size()) << c.name;
    cv::Mat difference;
    cv::absdiff(page, original, difference);
    const cv::Scalar mean = cv::mean(difference);
    EXPECT_LT((mean[0] + mean[1] + mean[2]) / 3, c.tolerance) << c.name;
    // The words lie over the picture: the layer reads as the picture does.
    const std::string layer = testkit::command_output({"mutool", "draw", "-q", "-F", "txt", pdf.string()});
    EXPECT_LT(character_error_rate(result.at("full_text"), layer), 0.05) << layer;
  }
}

TEST_F(Ocr, AScannedPdfGivesTheTextOfEveryPageAndOneSearchablePdf) {
  // Page 1 a scan (a picture only), page 2 text, page 3 another scan.
  const std::string second = "<p>" + kTurkish + "</p>";
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", dir / "one.png", 200);
  testkit::render_html_to_png(second, dir / "three.png", 150);
  testkit::command_output({"mutool", "convert", "-o", (dir / "one.pdf").string(), (dir / "one.png").string()});
  testkit::command_output({"mutool", "convert", "-o", (dir / "three.pdf").string(), (dir / "three.png").string()});
  testkit::make_pdf(dir / "two.pdf", 1, "Typed text on the second");
  testkit::command_output({"mutool", "merge", "-o", (inputs / "scan.pdf").string(), (dir / "one.pdf").string(),
                           (dir / "two.pdf").string(), (dir / "three.pdf").string()});
  ASSERT_EQ(testkit::page_texts(inputs / "scan.pdf")[0], "");

  std::vector<std::string> steps;
  const Json result = recognizer().recognize_file("scan.pdf", inputs, outputs,
                                                  [&](const std::string& step) { steps.push_back(step); });
  EXPECT_EQ(steps, (std::vector<std::string>{"Reading page 1 of 3", "Reading page 2 of 3", "Reading page 3 of 3"}));
  EXPECT_EQ(result.at("output_file"), "scan_ocr.md");
  EXPECT_EQ(result.at("pdf_url"), "/outputs/scan_ocr.pdf");
  EXPECT_EQ(result.at("pages"), 3);
  EXPECT_EQ(result.at("recognised_pages"), 2);
  const std::string text = result.at("full_text");
  EXPECT_EQ(testkit::read_file(outputs / "scan_ocr.md"), text);
  const std::size_t first_end = text.find("\n\n");
  const std::size_t second_end = text.find("\n\n", first_end + 2);
  ASSERT_NE(second_end, std::string::npos) << text;
  EXPECT_LT(character_error_rate(kEnglish, text.substr(0, first_end)), 0.05) << text;
  EXPECT_EQ(text.substr(first_end + 2, second_end - first_end - 2), "Typed text on the second page 1");
  EXPECT_LT(character_error_rate(kTurkish, text.substr(second_end + 2)), 0.05) << text;

  // One PDF of the whole document: the scans with their words, the typed
  // page as it was, and every byte of the original in front of the changes.
  const fs::path pdf = outputs / "scan_ocr.pdf";
  const auto layers = testkit::page_texts(pdf);
  ASSERT_EQ(layers.size(), 3u);
  EXPECT_LT(character_error_rate(kEnglish, layers[0]), 0.05) << layers[0];
  EXPECT_EQ(layers[1], "Typed text on the second page 1");
  EXPECT_LT(character_error_rate(kTurkish, layers[2]), 0.05) << layers[2];
  EXPECT_EQ(testkit::pdf_page_sizes(pdf).size(), 3u);
  EXPECT_TRUE(testkit::mutool_errors(pdf).empty());
  const std::string original = testkit::read_file(inputs / "scan.pdf");
  EXPECT_EQ(testkit::read_file(pdf).substr(0, original.size()), original);
  // The scans' pictures are the original ones, not renderings.
  EXPECT_EQ(testkit::pdf_picture_sizes(pdf), testkit::pdf_picture_sizes(inputs / "scan.pdf"));
}

TEST_F(Ocr, TheTextLayerOfATurnedPageLiesOverItsWords) {
  // A scan stored on its side in a page that the viewer turns upright: the
  // words are read upright and laid back into the page's own coordinates.
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", dir / "upright.png", 150);
  testkit::command_output({"vips", "rot", (dir / "upright.png").string(), (dir / "side.png").string(), "d90"});
  testkit::command_output({"mutool", "convert", "-o", (dir / "side.pdf").string(), (dir / "side.png").string()});
  testkit::command_output({"qpdf", (dir / "side.pdf").string(), "--rotate=+270", (inputs / "turned.pdf").string()});
  const Json result = recognizer().recognize_file("turned.pdf", inputs, outputs);
  EXPECT_LT(character_error_rate(kEnglish, result.at("full_text")), 0.05) << result.dump();
  const auto layers = testkit::page_texts(outputs / "turned_ocr.pdf");
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_LT(character_error_rate(kEnglish, layers[0]), 0.05) << layers[0];
  // As the page is shown, its lines run left to right inside the page.
  const std::string structured =
      testkit::command_output({"mutool", "draw", "-q", "-F", "stext", (outputs / "turned_ocr.pdf").string()});
  EXPECT_NE(structured.find("dir=\"1 "), std::string::npos) << structured.substr(0, 2000);
  EXPECT_EQ(structured.find("dir=\"0 "), std::string::npos) << structured.substr(0, 2000);
  EXPECT_EQ(structured.find("dir=\"-0 "), std::string::npos) << structured.substr(0, 2000);
  EXPECT_EQ(structured.find("dir=\"-1 "), std::string::npos) << structured.substr(0, 2000);
}

TEST_F(Ocr, AScanWhoseCrossReferenceIsBrokenIsRepairedAndWrittenWhole) {
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", dir / "scan.png", 150);
  testkit::command_output({"mutool", "convert", "-o", (dir / "scan.pdf").string(), (dir / "scan.png").string()});
  std::string bytes = testkit::read_file(dir / "scan.pdf");
  const std::size_t at = bytes.rfind("startxref");
  ASSERT_NE(at, std::string::npos);
  bytes = bytes.substr(0, at) + "startxref\n12345678\n%%EOF\n";  // points nowhere
  testkit::write_file(inputs / "damaged.pdf", bytes);
  const Json result = recognizer().recognize_file("damaged.pdf", inputs, outputs);
  EXPECT_LT(character_error_rate(kEnglish, result.at("full_text")), 0.05) << result.dump();
  const fs::path pdf = outputs / "damaged_ocr.pdf";
  EXPECT_TRUE(testkit::mutool_errors(pdf).empty());
  const auto layers = testkit::page_texts(pdf);
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_LT(character_error_rate(kEnglish, layers[0]), 0.05) << layers[0];
  EXPECT_EQ(testkit::pdf_picture_sizes(pdf), testkit::pdf_picture_sizes(dir / "scan.pdf"));
}

TEST_F(Ocr, APdfThatHoldsTextEverywhereComesBackAsItWas) {
  testkit::make_pdf(inputs / "typed.pdf", 2, "Already text");
  const Json result = recognizer().recognize_file("typed.pdf", inputs, outputs);
  EXPECT_EQ(result.at("recognised_pages"), 0);
  EXPECT_EQ(result.at("full_text"), "Already text page 1\n\nAlready text page 2\n");
  EXPECT_EQ(testkit::read_file(outputs / "typed_ocr.pdf"), testkit::read_file(inputs / "typed.pdf"));
}

}  // namespace
}  // namespace bexlo::tools::ocr
