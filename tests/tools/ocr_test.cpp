// Text recognition with the real OpenCV and Tesseract on pictures the tests
// render themselves.
#include "tools/ocr/ocr.h"

#include <gtest/gtest.h>
#include <leptonica/allheaders.h>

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

TEST_F(Ocr, WhatIsNotAPictureFailsTheTaskAndLeavesNothing) {
  testkit::make_pdf(inputs / "document.pdf", 1, "text");
  EXPECT_EQ(failure_of("document.pdf"), "The file could not be read as an image.");
  testkit::write_file(inputs / "noise.png", "\x89PNG but then nothing of the sort");
  EXPECT_EQ(failure_of("noise.png"), "The file could not be read as an image.");
  EXPECT_EQ(failure_of("absent.png"), "Input file not found: " + (inputs / "absent.png").string());
  EXPECT_FALSE(fs::exists(outputs) && !fs::is_empty(outputs));
  // And the recogniser still works afterwards.
  testkit::render_html_to_png("<p>" + kEnglish + "</p>", inputs / "after.png", 80);
  EXPECT_LT(character_error_rate(kEnglish, recognizer().recognize_file("after.png", inputs, outputs).at("full_text")),
            0.05);
}

}  // namespace
}  // namespace bexlo::tools::ocr
