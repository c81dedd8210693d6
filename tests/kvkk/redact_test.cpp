// The redaction task on real files: PDFs through MuPDF (text extracted back
// and pages drawn by MuPDF's own command line tool), text files, and the
// failures that must end inside the record with nothing written.
#include "tools/kvkk/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/process.h"
#include "pdf/document.h"
#include "pdf/redact.h"
#include "pdf/stext.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/pdf_objects.h"
#include "testkit/temp_dir.h"
#include "tools/kvkk/recogniser.h"

namespace bexlo::tools::kvkk {
namespace {

namespace fs = std::filesystem;

const fs::path labelled = fs::path(BEXLO_TINY_BERT) / "labelled";

class Redaction : public testing::Test {
 protected:
  testkit::TempDir dir;
  Places places{dir / "inputs", dir / "outputs"};
  int loads = 0;
  std::unique_ptr<BertRecogniser> bert;
  RecogniserSource recogniser = [this]() -> EntityFinder& {
    ++loads;
    if (!bert)
      bert = std::make_unique<BertRecogniser>(ml::BertFiles{labelled / "config.json", labelled / "vocab.txt",
                                                            labelled / "tokenizer_config.json",
                                                            labelled / "pytorch_model.bin"});
    return *bert;
  };

  fs::path input(const std::string& name, const std::string& content) {
    fs::create_directories(places.inputs_dir);
    testkit::write_file(places.inputs_dir / name, content);
    return places.inputs_dir / name;
  }
  fs::path pdf(const std::string& name, const std::vector<std::string>& pages) {
    fs::create_directories(places.inputs_dir);
    pdf::Document doc = pdf::Document::create();
    for (const std::string& text : pages) doc.append_text_page(text);
    doc.save(places.inputs_dir / name);
    return places.inputs_dir / name;
  }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (fs::exists(places.outputs_dir))
      for (const auto& e : fs::directory_iterator(places.outputs_dir)) names.push_back(e.path().filename().string());
    return names;
  }
};

// Dark pixels of a page as MuPDF's own renderer draws it (grey, 36 dpi).
long dark_pixels(const fs::path& file, int page) {
  testkit::TempDir out;
  const auto image = out / "page.pgm";
  process::Command c;
  c.argv = {
      "mutool", "draw", "-q", "-r", "36", "-c", "gray", "-o", image.string(), file.string(), std::to_string(page)};
  const auto result = process::run(c);
  EXPECT_TRUE(result.ok()) << result.output;
  const std::string pgm = testkit::read_file(image);
  // "P5\n<w> <h>\n255\n" then the bytes
  std::size_t at = 0;
  for (int lines = 0; lines < 3; ++lines) at = pgm.find('\n', at) + 1;
  long dark = 0;
  for (std::size_t i = at; i < pgm.size(); ++i) dark += static_cast<unsigned char>(pgm[i]) < 40;
  return dark;
}

// The whole file with every stream uncompressed, by qpdf.
std::string uncompressed(const fs::path& file) {
  testkit::TempDir out;
  process::Command c;
  c.argv = {"qpdf", "--qdf", "--object-streams=disable", file.string(), (out / "plain.pdf").string()};
  const auto result = process::run(c);
  EXPECT_TRUE(result.ok()) << result.output;
  return testkit::read_file(out / "plain.pdf");
}

TEST_F(Redaction, PdfNamesBlackedOutOnEveryPageAndTheirTextGone) {
  const auto file = pdf("report.pdf", {"Ahmet Kaya ve Ahmet Kaya gitti, tel 0532 123 45 67.",
                                       "Bu metin Ahmet Kaya ile Aselsan Holding, 10000000078 ve bir veri."});
  const Json record = redact_file(file, Json(), places, recogniser);
  ASSERT_EQ(record, (Json{{"download_url", "/outputs/redacted_report.pdf"}})) << record.dump();
  EXPECT_EQ(loads, 2);  // asked once per page, loaded once
  const auto texts = testkit::page_texts(places.outputs_dir / "redacted_report.pdf");
  ASSERT_EQ(texts.size(), 2u);
  for (const char* gone : {"Ahmet", "Kaya", "0532", "Aselsan", "10000000078"}) {
    EXPECT_THAT(texts[0] + texts[1], testing::Not(testing::HasSubstr(gone))) << gone;
  }
  EXPECT_THAT(texts[0], testing::HasSubstr("gitti"));
  EXPECT_THAT(texts[1], testing::HasSubstr("Bu metin"));
  // gone from the file itself, not only hidden: no content stream, once
  // uncompressed, still holds the names (the original's does)
  EXPECT_THAT(uncompressed(file), testing::HasSubstr("Ahmet Kaya"));
  const std::string redacted = uncompressed(places.outputs_dir / "redacted_report.pdf");
  EXPECT_THAT(redacted, testing::Not(testing::HasSubstr("Ahmet")));
  EXPECT_THAT(redacted, testing::Not(testing::HasSubstr("Aselsan")));
  EXPECT_THAT(redacted, testing::Not(testing::HasSubstr("0000078")));
  // saved compacted: the streams deflated
  EXPECT_THAT(testkit::read_file(places.outputs_dir / "redacted_report.pdf"), testing::HasSubstr("/FlateDecode"));
  // black areas where the text stood
  EXPECT_GT(dark_pixels(places.outputs_dir / "redacted_report.pdf", 1), dark_pixels(file, 1) + 100);
  EXPECT_GT(dark_pixels(places.outputs_dir / "redacted_report.pdf", 2), dark_pixels(file, 2) + 100);
  EXPECT_EQ(outputs(), std::vector<std::string>{"redacted_report.pdf"});
}

TEST_F(Redaction, PdfWithPatternsOnlyKeepsNamesAndNeverLoadsTheRecogniser) {
  const auto file = pdf("mail.PDF", {"Ahmet Kaya: ahmet@example.com"});
  const Json record = redact_file(file, Json("[\"email\"]"), places, recogniser);
  ASSERT_EQ(record.value("download_url", ""), "/outputs/redacted_mail.PDF") << record.dump();
  EXPECT_EQ(loads, 0);
  const auto texts = testkit::page_texts(places.outputs_dir / "redacted_mail.PDF");
  EXPECT_THAT(texts.at(0), testing::HasSubstr("Ahmet Kaya"));
  EXPECT_THAT(texts.at(0), testing::Not(testing::HasSubstr("example")));
}

TEST_F(Redaction, TextFileMaskedWithPreview) {
  const auto file =
      input("notes.txt", "Ahmet aradı: +90 (532) 123-45-67.\r\nAhmetli ve AHMET geldi; TC 10000000079 kalsın.\r");
  const Json record = redact_file(file, Json("not json"), places, recogniser);
  const std::string masked = "[MASKED] aradı: [MASKED].\nAhmetli ve [MASKED] geldi; TC 10000000079 kalsın.\n";
  EXPECT_EQ(record, (Json{{"full_text", masked + "\n\n[...]"}, {"download_url", "/outputs/redacted_notes.txt"}}));
  EXPECT_EQ(testkit::read_file(places.outputs_dir / "redacted_notes.txt"), masked);
}

TEST_F(Redaction, PreviewIsTheFirstThousandCharactersAndTheMarker) {
  const std::string two_hundred(200, 'x');
  const auto file = input("short.log", two_hundred);
  EXPECT_EQ(redact_file(file, Json("[\"tc\"]"), places, recogniser).at("full_text"), two_hundred + "\n\n[...]");
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "ğü";  // 1400 characters, 2800 bytes
  EXPECT_EQ(preview_of(long_text), long_text.substr(0, 2000) + "\n\n[...]");
}

TEST_F(Redaction, BadInputEndsInsideTheRecordWithNothingWritten) {
  fs::create_directories(places.inputs_dir);
  const auto plain = pdf("plain.pdf", {"Ahmet Kaya"});
  process::Command encrypt;
  encrypt.argv = {"qpdf", "--encrypt", "user",         "owner",
                  "256",  "--",        plain.string(), (places.inputs_dir / "locked.pdf").string()};
  ASSERT_TRUE(process::run(encrypt).ok());
  const auto damaged = input("damaged.pdf", "%PDF-1.7\n1 0 obj <<\nthis is not a PDF");
  const auto latin1 = input("latin1.csv", "ad;soyad\nAhmet;\xDE\xFD\n");
  const auto docx = input("letter.docx", "PK\x03\x04");
  const auto bare = input("README", "text");

  const std::pair<fs::path, std::string> cases[] = {
      {places.inputs_dir / "locked.pdf", pdf::Document::kPasswordProtected},
      {damaged, ""},
      {latin1, "The file is not valid UTF-8 text (byte 15)."},
      {docx, "Unsupported file format."},
      {bare, "Unsupported file format."},
      {places.inputs_dir / "absent.txt", "The input file does not exist."},
      {dir / "elsewhere.txt", "The input is not a stored upload: elsewhere.txt"},
  };
  testkit::write_file(dir / "elsewhere.txt", "10000000078");
  for (const auto& [file, message] : cases) {
    const Json record = redact_file(file, Json(), places, recogniser);
    ASSERT_TRUE(record.contains("error")) << file << ": " << record.dump();
    EXPECT_EQ(record.size(), 1u) << record.dump();
    if (!message.empty()) {
      EXPECT_EQ(record.at("error"), message) << file;
    }
  }
  EXPECT_EQ(outputs(), std::vector<std::string>{});
}

TEST_F(Redaction, RecogniserLoadFailureFailsOnlyTheRequestsThatNeedIt) {
  const auto file = input("both.txt", "Ahmet ahmet@example.com");
  const RecogniserSource unavailable = []() -> EntityFinder& {
    throw std::runtime_error("savasy/bert-base-turkish-ner-cased: config.json is not cached and the hub is offline");
  };
  EXPECT_EQ(redact_file(file, Json("[\"name\"]"), places, unavailable),
            (Json{{"error", "savasy/bert-base-turkish-ner-cased: config.json is not cached and the hub is offline"}}));
  EXPECT_EQ(outputs(), std::vector<std::string>{});
  EXPECT_EQ(redact_file(file, Json("[\"email\"]"), places, unavailable).at("full_text"), "Ahmet [MASKED]\n\n[...]");
}

// Nothing ticked means every kind; without the recogniser the kinds found by
// rules are still removed and the record says which were not, and why.
TEST_F(Redaction, AllKindsWithoutTheRecogniserStillRemoveTheRuleKindsAndSaySo) {
  const RecogniserSource unavailable = []() -> EntityFinder& {
    throw std::runtime_error("savasy/bert-base-turkish-ner-cased: config.json is not cached and the hub is offline");
  };
  const Json every_key("[\"tc\",\"phone\",\"email\",\"cc\",\"iban\",\"name\",\"address\",\"other\"]");
  for (const Json& everything : {Json(), Json("[]"), every_key}) {
    SCOPED_TRACE(everything.dump());
    const auto file = input("all.txt", "Ahmet ahmet@example.com");
    const Json record = redact_file(file, everything, places, unavailable);
    ASSERT_FALSE(record.contains("error")) << record.dump();
    EXPECT_EQ(record.at("full_text"), "Ahmet [MASKED]\n\n[...]");
    EXPECT_EQ(record.at("download_url"), "/outputs/redacted_all.txt");
    EXPECT_EQ(record.at("notice"),
              std::string(kNoRecogniserNotice) +
                  " (savasy/bert-base-turkish-ner-cased: config.json is not cached and the hub is offline)");
    EXPECT_EQ(record.at("skipped_kinds"), Json::array({"name", "address", "other"}));
    EXPECT_EQ(record.at("missing_models"), Json::array({"bert-turkish-ner"}));
  }
  // A PDF alike.
  const auto paper = pdf("all.pdf", {"Ahmet ahmet@example.com"});
  const Json record = redact_file(paper, Json(), places, unavailable);
  ASSERT_FALSE(record.contains("error")) << record.dump();
  EXPECT_EQ(record.at("missing_models"), Json::array({"bert-turkish-ner"}));
  const std::string left = pdf::Document::open(places.outputs_dir / "redacted_all.pdf").page_count() == 1 ? "ok" : "";
  EXPECT_EQ(left, "ok");

  // With the recogniser there is no notice.
  const auto named = input("named.txt", "Ahmet ahmet@example.com");
  EXPECT_FALSE(redact_file(named, Json(), places, recogniser).contains("notice"));
}

}  // namespace
}  // namespace bexlo::tools::kvkk

namespace bexlo::pdf {
namespace {

// A page of Helvetica lines, written by hand.
std::string lines_pdf(const std::vector<std::string>& lines) {
  std::string stream = "BT /F1 12 Tf 72 720 Td 16 TL";
  for (const std::string& line : lines) stream += " (" + line + ") '";
  stream += " ET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream"};
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t o : offsets) {
    std::string n = std::to_string(o);
    out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The search behind the areas: letter case ignored, any white space (a line
// end included) matching any white space, one area per line of an occurrence.
TEST(PdfPageRedactor, FindsEveryOccurrenceWhateverItsCaseAndLineBreaks) {
  testkit::TempDir dir;
  testkit::write_file(dir / "in.pdf",
                      lines_pdf({"Ahmet Kaya ve AHMET   KAYA geldi, Ahmet", "Kaya da. Ahmetkaya kalsin."}));
  Document doc = Document::open(dir / "in.pdf");
  PageRedactor page(doc, 0);
  EXPECT_THAT(page.text(), testing::HasSubstr("Ahmet Kaya ve AHMET"));
  EXPECT_EQ(page.mark("Ahmet Kaya"), 4);  // two on the first line, one over the line end in two areas
  EXPECT_EQ(page.mark("bulunmaz"), 0);
  EXPECT_EQ(page.mark(""), 0);
  page.apply();
  doc.save_compacted(dir / "out.pdf");
  const auto texts = testkit::page_texts(dir / "out.pdf");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], testing::Not(testing::HasSubstr("Kaya ")));
  EXPECT_THAT(texts[0], testing::Not(testing::HasSubstr("AHMET")));
  EXPECT_THAT(texts[0], testing::HasSubstr("Ahmetkaya kalsin"));  // no space inside: not an occurrence
  EXPECT_THAT(texts[0], testing::HasSubstr("geldi"));
  EXPECT_THROW(PageRedactor(doc, 1), std::out_of_range);
}

// An IBAN at a line's end keeps to its line, in a PDF as in a text file:
// the next line's label and its line break stay.
TEST(PdfPageRedactor, AnIbanAtALinesEndLeavesTheNextLine) {
  testkit::TempDir dir;
  const tools::kvkk::Places places{dir / "inputs", dir / "outputs"};
  std::filesystem::create_directories(places.inputs_dir);
  const tools::kvkk::RecogniserSource no_recogniser = []() -> tools::kvkk::EntityFinder& {
    throw std::runtime_error("the recogniser is not needed here");
  };
  testkit::write_file(places.inputs_dir / "bank.pdf",
                      lines_pdf({"IBAN: TR33 0006 1005 1978 6457 8413 26", "Cep sahibi kalir", "IBAN", "son satir"}));
  const Json record = tools::kvkk::redact_file(places.inputs_dir / "bank.pdf", Json("[\"iban\"]"), places, no_recogniser);
  ASSERT_EQ(record, (Json{{"download_url", "/outputs/redacted_bank.pdf"}})) << record.dump();
  const std::string text = testkit::page_texts(places.outputs_dir / "redacted_bank.pdf").at(0);
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("TR33"))) << text;
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("8413"))) << text;
  EXPECT_THAT(text, testing::HasSubstr("IBAN:")) << text;
  EXPECT_THAT(text, testing::HasSubstr("Cep sahibi kalir")) << text;

  testkit::write_file(places.inputs_dir / "bank.txt", "IBAN: TR33 0006 1005 1978 6457 8413 26\nCep: yok\nIBAN\n");
  const Json masked = tools::kvkk::redact_file(places.inputs_dir / "bank.txt", Json("[\"iban\"]"), places, no_recogniser);
  EXPECT_EQ(testkit::read_file(places.outputs_dir / "redacted_bank.txt"), "IBAN: [MASKED]\nCep: yok\nIBAN\n")
      << masked.dump();
}

// A page as MuPDF's own renderer draws it: grey, 72 dpi, so one pixel is one
// point of the page as shown (rotation and media box origin applied).
struct Drawn {
  int width = 0;
  int height = 0;
  std::string pixels;
  // The share of dark pixels inside `box`, less a pixel and a half of each
  // edge (anti-aliased).
  double dark_share(const Box& box) const {
    long dark = 0, all = 0;
    for (int y = static_cast<int>(box.y0 + 1.5f); y < static_cast<int>(box.y1 - 1.5f); ++y)
      for (int x = static_cast<int>(box.x0 + 1.5f); x < static_cast<int>(box.x1 - 1.5f); ++x) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        ++all;
        dark += static_cast<unsigned char>(pixels[static_cast<std::size_t>(y) * width + x]) < 40;
      }
    return all ? static_cast<double>(dark) / all : 0;
  }
};

Drawn render(const std::filesystem::path& file) {
  testkit::TempDir out;
  process::Command c;
  c.argv = {"mutool", "draw", "-q", "-r", "72", "-c", "gray", "-o", (out / "page.pgm").string(), file.string(), "1"};
  const auto result = process::run(c);
  EXPECT_TRUE(result.ok()) << result.output;
  const std::string pgm = testkit::read_file(out / "page.pgm");
  Drawn picture;
  std::size_t at = pgm.find('\n') + 1;  // "P5"
  picture.width = std::stoi(pgm.substr(at));
  picture.height = std::stoi(pgm.substr(pgm.find(' ', at) + 1));
  for (int lines = 0; lines < 2; ++lines) at = pgm.find('\n', at) + 1;
  picture.pixels = pgm.substr(at);
  EXPECT_EQ(picture.pixels.size(), static_cast<std::size_t>(picture.width) * picture.height);
  return picture;
}

// The box around each occurrence of `word` (no spaces) on the first page,
// as MuPDF places its glyphs on the page as shown.
std::vector<Box> word_boxes(const std::filesystem::path& file, const std::string& word) {
  Document doc = Document::open(file);
  std::vector<Box> boxes;
  for (const TextBlock& block : read_page_text(doc, 0).blocks)
    for (const TextLine& line : block.lines) {
      std::string codes;
      for (const Glyph& g : line.glyphs) codes += static_cast<char>(g.code < 128 ? g.code : '?');
      for (std::size_t at = codes.find(word); at != std::string::npos; at = codes.find(word, at + 1)) {
        Box box = line.glyphs[at].box;
        for (std::size_t k = at; k < at + word.size(); ++k) {
          const Box& g = line.glyphs[k].box;
          box = {std::min(box.x0, g.x0), std::min(box.y0, g.y0), std::max(box.x1, g.x1), std::max(box.y1, g.y1)};
        }
        boxes.push_back(box);
      }
    }
  return boxes;
}

// One page: catalogue 1, pages 2, Helvetica 3, the page 4 with `page_entries`
// and `resources` besides the font, its content 5, then `more` objects.
std::string one_page_pdf(const std::string& page_entries, const std::string& content, const std::string& resources = "",
                         const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                      "<< /Type /Page /Parent 2 0 R " + page_entries +
                                          " /Resources << /Font << /F1 3 0 R >> " + resources +
                                          " >> /Contents 5 0 R >>",
                                      testkit::pdf_stream("", content)};
  objects.insert(objects.end(), more.begin(), more.end());
  return testkit::assemble_pdf(objects);
}

// Where the page is drawn from content the filter has to place right: text
// inside forms (one form used at two places), pages turned or with their
// origin away from the corner, areas of different heights, and glyphs that
// touch an area without lying under it; and a page that brings a redaction
// area of its own. Each time the word's text must leave the file while its
// neighbours stay, and the page as drawn must be black over the word.
// Redacts every occurrence of `word` on the first page of `in` and saves
// the result as `out`; the number of areas marked.
int redact_first_page(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& word) {
  Document doc = Document::open(in);
  int areas = 0;
  {
    PageRedactor page(doc, 0);
    areas = page.mark(word);
    page.apply();
  }
  doc.save_compacted(out);
  return areas;
}

TEST(PdfPageRedactor, RemovesTheWordWhereverThePageDrawsItAndPaintsItsPlaceBlack) {
  const std::string form = testkit::pdf_stream(
      "/Type /XObject /Subtype /Form /BBox [0 0 400 100] /Matrix [1 0 0 1 10 -5] /Resources << /Font << /F1 3 0 R "
      ">> >>",
      "BT /F1 12 Tf 20 50 Td (Formda gizli42 yazar) Tj ET");
  // 16 points apart, so the line boxes above and below reach into the
  // word's area without lying under it
  const std::string lines =
      "BT /F1 12 Tf 72 700 Td 16 TL (ustsatir kalir) Tj (AAgizli42BB sonra) ' (altsatir kalir) ' ET";
  struct Case {
    const char* name;
    std::string pdf;
    std::vector<std::string> kept;
    std::vector<std::string> gone = {};
  };
  const Case cases[] = {
      {"form used twice",
       one_page_pdf("/MediaBox [0 0 612 792]",
                    "BT /F1 12 Tf 72 720 Td (Sayfada kalan metin) Tj ET q 1 0 0 1 40 400 cm /Fm0 Do Q "
                    "q 0.8 0 0 0.8 150 150 cm /Fm0 Do Q",
                    "/XObject << /Fm0 6 0 R >>", {form}),
       {"Sayfada kalan metin", "Formda", "yazar"}},
      {"turned a quarter",
       one_page_pdf("/MediaBox [0 0 612 792] /Rotate 90", lines),
       {"ustsatir", "sonra", "altsatir"}},
      {"origin away from the corner",
       one_page_pdf("/MediaBox [100 200 712 992]", "1 0 0 1 100 200 cm " + lines),
       {"ustsatir", "sonra", "altsatir"}},
      {"turned three quarters inside a crop box",
       one_page_pdf("/MediaBox [-50 -60 562 732] /CropBox [-40 -30 500 700] /Rotate 270",
                    "1 0 0 1 -50 -80 cm " + lines),
       {"ustsatir", "sonra", "altsatir"}},
      // a tall area beside short ones whose lines lie within its height
      {"areas of mixed heights",
       one_page_pdf("/MediaBox [0 0 612 792]",
                    "BT /F1 40 Tf 72 600 Td (gizli42) Tj ET BT /F1 8 Tf 300 640 Td 11 TL (bir gizli42 iki) Tj "
                    "(uc gizli42) ' (dort) ' (gizli42 bes) ' ET"),
       {"bir", "iki", "uc", "dort", "bes"}},
      // a redaction area the file brought along is applied with ours
      {"redaction annotation of the page's own",
       one_page_pdf("/MediaBox [0 0 612 792] /Annots [6 0 R]",
                    "BT /F1 12 Tf 72 700 Td (Bu gizli42 kalmaz) Tj 0 -50 Td (ozel99 de) Tj ET", "",
                    {"<< /Type /Annot /Subtype /Redact /Rect [70 645 108 662] >>"}),
       {"Bu", "kalmaz", "de"},
       {"ozel99", "Redact"}},
      // the word's neighbours in its run and on the lines above and below
      // reach into its area without lying under it
      {"upright, neighbours touching the area",
       one_page_pdf("/MediaBox [0 0 612 792]", lines),
       {"AA", "BB sonra", "ustsatir kalir", "altsatir kalir"}},
      // lines at 0.9 of the font's line height: the boxes of the lines above
      // and below reach well into the word's area
      {"tight line spacing",
       one_page_pdf("/MediaBox [0 0 612 792]",
                    "BT /F1 12 Tf 72 700 Td 12.4 TL (ustsatir kalir gizli42) Tj (AAgizli42BB sonra) ' "
                    "(altsatir kalir) ' (gizli42 gizli42) ' (son satir kalir) ' ET"),
       {"ustsatir kalir", "AA", "BB sonra", "altsatir kalir", "son satir kalir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::write_file(dir / "in.pdf", c.pdf);
    const std::vector<Box> boxes = word_boxes(dir / "in.pdf", "gizli42");
    ASSERT_FALSE(boxes.empty());
    ASSERT_GE(redact_first_page(dir / "in.pdf", dir / "out.pdf", "gizli42"), 1);
    const std::string text = testkit::page_texts(dir / "out.pdf").at(0);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("gizli"))) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("42"))) << text;
    for (const std::string& kept : c.kept) EXPECT_THAT(text, testing::HasSubstr(kept)) << text;
    const std::string plain = tools::kvkk::uncompressed(dir / "out.pdf");
    for (const std::string& gone : c.gone) EXPECT_THAT(plain, testing::Not(testing::HasSubstr(gone)));
    const Drawn before = render(dir / "in.pdf");
    const Drawn after = render(dir / "out.pdf");
    ASSERT_EQ(after.width, before.width);
    for (const Box& box : boxes) {
      EXPECT_LT(before.dark_share(box), 0.6) << box.x0 << "," << box.y0;
      EXPECT_GT(after.dark_share(box), 0.97) << box.x0 << "," << box.y0;
    }
  }
}

// The decoded samples of each image the first page names in its resources.
std::vector<std::string> page_images(const std::filesystem::path& file) {
  process::Command list;
  list.argv = {"mutool", "show", file.string(), "pages/1/Resources/XObject"};
  const auto names = process::run(list);
  EXPECT_TRUE(names.ok()) << names.output;
  std::vector<std::string> images;
  std::istringstream in(names.output);
  for (std::string word; in >> word;) {
    if (word.size() < 2 || word[0] != '/') continue;
    process::Command show;
    show.argv = {"mutool", "show", "-b", file.string(), "pages/1/Resources/XObject/" + word.substr(1)};
    const auto samples = process::run(show);
    EXPECT_TRUE(samples.ok()) << samples.output;
    images.push_back(samples.output);
  }
  return images;
}

// Images: one under an area has its pixels there blanked (MuPDF's own pass
// does that), one away from every area is left as it was; links and free
// text notes over an area go while others stay.
TEST(PdfPageRedactor, BlanksOnlyTheImagesUnderAnAreaAndDropsTheLinksAndNotesThere) {
  const std::string grey(8 * 4, '\x80');
  const std::string dark(8 * 4, '\x60');
  const auto image = [](const std::string& samples) {
    return testkit::pdf_stream(
        "/Type /XObject /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8", samples);
  };
  const auto link = [](const std::string& rect, const std::string& uri) {
    return "<< /Type /Annot /Subtype /Link /Rect [" + rect + "] /Border [0 0 0] /A << /S /URI /URI (" + uri + ") >> >>";
  };
  const auto note = [](const std::string& rect, const std::string& text) {
    return "<< /Type /Annot /Subtype /FreeText /Rect [" + rect + "] /DA (/Helv 10 Tf 0 g) /Contents (" + text + ") >>";
  };
  struct Case {
    const char* name;
    std::string grey_image_at;  // where the grey image is drawn: under the word or not
    bool blanked;
  };
  const Case cases[] = {
      {"grey image under the word", "300 0 0 40 60 690 cm", true},
      {"grey image away from the word", "300 0 0 40 60 500 cm", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::write_file(
        dir / "in.pdf",
        one_page_pdf("/MediaBox [0 0 612 792] /Annots [8 0 R 9 0 R 10 0 R 11 0 R]",
                     "q " + c.grey_image_at +
                         " /Im0 Do Q q 100 0 0 100 300 300 cm /Im1 Do Q BT /F1 12 Tf 72 700 Td (Kimlik gizli42 "
                         "burada) Tj ET",
                     "/XObject << /Im0 6 0 R /Im1 7 0 R >>",
                     {image(grey), image(dark), link("110 695 160 712", "https://under.example/"),
                      link("300 300 400 400", "https://away.example/"), note("100 690 150 720", "note-under"),
                      note("300 100 400 150", "note-away")}));
    ASSERT_THAT(page_images(dir / "in.pdf"), testing::UnorderedElementsAre(grey, dark));
    ASSERT_EQ(redact_first_page(dir / "in.pdf", dir / "out.pdf", "gizli42"), 1);
    const std::string text = testkit::page_texts(dir / "out.pdf").at(0);
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("gizli42")));
    EXPECT_THAT(text, testing::HasSubstr("burada"));
    const std::vector<std::string> images = page_images(dir / "out.pdf");
    if (c.blanked) {
      // white samples of the grey image where the word stood, grey elsewhere
      const auto blanked = [](const std::string& samples) {
        return samples.size() == 32 && samples.find('\xff') != std::string::npos &&
               samples.find('\x80') != std::string::npos && samples.find_first_not_of("\x80\xff") == std::string::npos;
      };
      EXPECT_THAT(images, testing::UnorderedElementsAre(testing::Truly(blanked), dark));
    } else {
      EXPECT_THAT(images, testing::UnorderedElementsAre(grey, dark));
    }
    const std::string plain = tools::kvkk::uncompressed(dir / "out.pdf");
    EXPECT_THAT(plain, testing::Not(testing::HasSubstr("under.example")));
    EXPECT_THAT(plain, testing::HasSubstr("away.example"));
    EXPECT_THAT(plain, testing::Not(testing::HasSubstr("note-under")));
    EXPECT_THAT(plain, testing::HasSubstr("note-away"));
    EXPECT_THAT(plain, testing::Not(testing::HasSubstr("/Redact")));
    const Drawn after = render(dir / "out.pdf");
    for (const Box& box : word_boxes(dir / "in.pdf", "gizli42")) EXPECT_GT(after.dark_share(box), 0.97);
  }
}

}  // namespace
}  // namespace bexlo::pdf
