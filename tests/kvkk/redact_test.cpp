// The redaction task on real files: PDFs through MuPDF (text extracted back
// and pages drawn by MuPDF's own command line tool), text files, and the
// failures that must end inside the record with nothing written.
#include "tools/kvkk/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "pdf/document.h"
#include "pdf/redact.h"
#include "testkit/pdf_fixtures.h"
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

}  // namespace
}  // namespace bexlo::pdf
