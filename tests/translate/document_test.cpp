// The document task on a real PDF: our converter, the DOCX edit and
// LibreOffice back to PDF, with a scripted model.
#include <gtest/gtest.h>

#include "ml/scripted_model.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/translate/docx_text.h"
#include "tools/translate/translate.h"
#include "translate/docx_fixtures.h"

using namespace bexlo;
using namespace bexlo::tools::translate;

namespace {

namespace fs = std::filesystem;

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Folders {
  testkit::TempDir shared{"bexlo-translate"};
  fs::path inputs = shared / "inputs";
  fs::path outputs = shared / "outputs";
  Folders() { fs::create_directories(inputs); }
};

TEST(TranslateDocument, TranslatesEachParagraphInPlace) {
  Folders folders;
  translate_testing::write_paragraphs_pdf(folders.inputs / "in.pdf", "Bold start",
                                          {" and a plain end.", "The second paragraph.", "The third paragraph.",
                                           "The fourth paragraph.", "The fifth paragraph."});
  ml::ScriptedModel model;
  for (const char* answer :
       {"Kalin baslangic ve duz son.", "Ikinci paragraf.", "Ucuncu paragraf.", " Dorduncu paragraf.\n"}) {
    model.push(answer);
  }
  // No answer is left for the fifth paragraph: its translation fails, and
  // it stays as it was.
  std::vector<std::string> steps;
  DocumentContext context{folders.inputs, folders.outputs, {}, [&](const std::string& s) { steps.push_back(s); }};
  const Json record =
      process_translate_document({"t1", "English", "Turkish", "in.pdf"}, context, [&] { return &model; });
  EXPECT_EQ(record,
            (Json{{"status", "Document translated successfully"}, {"download_url", "/outputs/t1_translated.pdf"}}));
  EXPECT_EQ(steps, (std::vector<std::string>{"Translating paragraph 0/5...", "Translating paragraph 2/5...",
                                             "Translating paragraph 4/5..."}));
  EXPECT_EQ(listing(folders.outputs),
            (std::vector<std::string>{"t1_temp.docx", "t1_translated.docx", "t1_translated.pdf"}));

  ASSERT_EQ(model.calls().size(), 5u);
  EXPECT_EQ(model.calls()[0].messages[1].content, "Bold start and a plain end.");
  EXPECT_NE(model.calls()[0].messages[0].content.find("from English into Turkish"), std::string::npos);
  EXPECT_EQ(model.calls()[4].messages[1].content, "The fifth paragraph.");

  const DocxText translated = DocxText::open(folders.outputs / "t1_translated.docx");
  ASSERT_EQ(translated.paragraph_count(), 5u);
  const std::vector<std::string> expected = {"Kalin baslangic ve duz son.", "Ikinci paragraf.", "Ucuncu paragraf.",
                                             "Dorduncu paragraf.", "The fifth paragraph."};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(translated.text(i), expected[i]);
  // Bold, then plain, comes back bold throughout: one run, the first one.
  const std::string xml = translate_testing::body_xml(folders.outputs / "t1_translated.docx");
  const auto translation = xml.find("Kalin baslangic ve duz son.");
  ASSERT_NE(translation, std::string::npos);
  const auto run = xml.rfind("<w:r>", translation);
  ASSERT_NE(run, std::string::npos);
  EXPECT_NE(xml.substr(run, translation - run).find("<w:b/>"), std::string::npos) << xml.substr(run, 400);
  // The converted document is kept as converted.
  EXPECT_EQ(DocxText::open(folders.outputs / "t1_temp.docx").text(0), "Bold start and a plain end.");

  const auto pages = testkit::page_texts(folders.outputs / "t1_translated.pdf");
  ASSERT_EQ(pages.size(), 1u);
  for (const auto& text : expected) EXPECT_NE(pages[0].find(text), std::string::npos) << text << "\n" << pages[0];
}

// A model that writes characters XML forbids (here U+0001, a vertical tab
// and U+FFFF) costs only those characters: the document still opens in
// LibreOffice and every paragraph's translation reaches the PDF.
TEST(TranslateDocument, CharactersXmlForbidsAreDroppedAndNoParagraphIsLost) {
  Folders folders;
  translate_testing::write_paragraphs_pdf(folders.inputs / "in.pdf", "", {"First one.", "Second one.", "Third one."});
  ml::ScriptedModel model;
  for (const char* answer : {"Birinci\x01 paragraf.", "\x0bIkinci \xEF\xBF\xBFparagraf.", "Ucuncu paragraf."})
    model.push(answer);
  DocumentContext context{folders.inputs, folders.outputs, {}, {}};
  const Json record =
      process_translate_document({"t2", "English", "Turkish", "in.pdf"}, context, [&] { return &model; });
  EXPECT_EQ(record,
            (Json{{"status", "Document translated successfully"}, {"download_url", "/outputs/t2_translated.pdf"}}));
  const DocxText translated = DocxText::open(folders.outputs / "t2_translated.docx");
  ASSERT_EQ(translated.paragraph_count(), 3u);
  EXPECT_EQ(translated.text(0), "Birinci paragraf.");
  EXPECT_EQ(translated.text(1), "Ikinci paragraf.");
  EXPECT_EQ(translated.text(2), "Ucuncu paragraf.");
  const auto pages = testkit::page_texts(folders.outputs / "t2_translated.pdf");
  ASSERT_EQ(pages.size(), 1u);
  for (const char* text : {"Birinci paragraf.", "Ikinci paragraf.", "Ucuncu paragraf."})
    EXPECT_NE(pages[0].find(text), std::string::npos) << text << "\n" << pages[0];
}

TEST(TranslateDocument, FailsWholeOnlyForWhatIsNotOneParagraph) {
  Folders folders;
  translate_testing::write_paragraphs_pdf(folders.inputs / "in.pdf", "", {"Only paragraph."});
  testkit::write_file(folders.inputs / "damaged.pdf", "%PDF-1.7\nthis file was cut short\n");
  auto error_of = [&](const DocumentRequest& request, const ModelSource& model, LibreOfficeOptions office = {}) {
    try {
      process_translate_document(request, {folders.inputs, folders.outputs, office, {}}, model);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  ml::ScriptedModel model;
  const ModelSource scripted = [&] { return &model; };
  EXPECT_EQ(error_of({"a", "auto", "Turkish", "absent.pdf"}, scripted),
            "Input file not found: " + (folders.inputs / "absent.pdf").string());
  EXPECT_NE(error_of({"b", "auto", "Turkish", "damaged.pdf"}, scripted), "(no error)");
  EXPECT_EQ(error_of({"c", "auto", "Turkish", "in.pdf"}, [] { return nullptr; }), kModelMissing);
  const ModelSource broken = []() -> ml::TextModel* { throw std::runtime_error("model file is damaged"); };
  EXPECT_EQ(error_of({"d", "auto", "Turkish", "in.pdf"}, broken), "model file is damaged");
  model.push("Tek paragraf.");
  EXPECT_EQ(error_of({"e", "auto", "Turkish", "in.pdf"}, scripted, {"false", std::chrono::seconds(10)}),
            "LibreOffice error: exit status 1");
  EXPECT_TRUE(model.calls().size() == 1u && model.calls()[0].messages[0].content.find("Detect") != std::string::npos);
  // Nothing of a failed task passes for a product.
  for (const auto& name : listing(folders.outputs)) {
    EXPECT_EQ(name.find("_translated.pdf"), std::string::npos) << name;
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
}

}  // namespace
