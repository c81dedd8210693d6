// Translation: what the model is asked, the text task, and the DOCX body
// edited paragraph by paragraph.
#include "tools/translate/translate.h"

#include <gtest/gtest.h>

#include "ml/scripted_model.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/translate/docx_text.h"
#include "translate/docx_fixtures.h"

using namespace bexlo;
using namespace bexlo::tools::translate;

namespace {

std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct CountingSource {
  ml::ScriptedModel model;
  int asked = 0;
  ModelSource source() {
    return [this] {
      ++asked;
      return &model;
    };
  }
};

TEST(TranslationPrompt, DetectsTheSourceLanguageWhenAskedTo) {
  for (const std::string source : {"Auto Detect", "auto", "AUTO", "autodetect"}) {
    const auto messages = translation_messages("Merhaba", source, "English");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "system");
    EXPECT_NE(messages[0].content.find("an expert translator"), std::string::npos);
    EXPECT_NE(messages[0].content.find("Detect the language of the text"), std::string::npos) << source;
    EXPECT_NE(messages[0].content.find("into English"), std::string::npos);
    EXPECT_EQ(messages[0].content.find(source), std::string::npos) << source;
    EXPECT_EQ(messages[1].role, "user");
    EXPECT_EQ(messages[1].content, "Merhaba");
  }
  const auto named = translation_messages("Merhaba", "Turkish", "English");
  EXPECT_EQ(named[0].content.find("Detect"), std::string::npos);
  EXPECT_NE(named[0].content.find("from Turkish into English"), std::string::npos);
  for (const auto& messages : {named, translation_messages("x", "auto", "German")}) {
    EXPECT_NE(messages[0].content.find("Return only the translated text, without conversational filler, quotes or "
                                       "explanations."),
              std::string::npos);
  }
}

TEST(TranslateText, AnswersWithTheTranslationAndTheInput) {
  CountingSource model;
  model.model.push("  Good morning.\n");
  const Json record = process_translate_text("Günaydın.", "Turkish", "English", model.source());
  EXPECT_EQ(record, (Json{{"status", "SUCCESS"}, {"full_text", "Good morning."}, {"original_text", "Günaydın."}}));
  ASSERT_EQ(model.model.calls().size(), 1u);
  const auto& call = model.model.calls()[0];
  EXPECT_TRUE(call.chat);
  EXPECT_FALSE(call.json_object);
  EXPECT_EQ(call.messages[1].content, "Günaydın.");
  EXPECT_EQ(call.sampling.max_tokens, 2048);
  EXPECT_EQ(call.sampling.temperature, 0.1);
}

TEST(TranslateText, BlankTextComesBackWithoutTheModel) {
  CountingSource model;
  for (const std::string blank : {"   ", "", "\n\t "}) {
    EXPECT_EQ(process_translate_text(blank, "auto", "English", model.source()),
              (Json{{"status", "SUCCESS"}, {"full_text", blank}}));
  }
  EXPECT_EQ(model.asked, 0);
}

TEST(TranslateText, FailuresNameTheirCause) {
  CountingSource model;  // no answers: the call fails
  EXPECT_EQ(error_of([&] { process_translate_text("Merhaba", "auto", "English", model.source()); }),
            "Text translation failed: scripted model: no answer left");
  const ModelSource none = [] { return nullptr; };
  EXPECT_EQ(error_of([&] { process_translate_text("Merhaba", "auto", "English", none); }),
            std::string("Text translation failed: ") + kModelMissing);
  const ModelSource broken = []() -> ml::TextModel* { throw std::runtime_error("model file is damaged"); };
  EXPECT_EQ(error_of([&] { process_translate_text("Merhaba", "auto", "English", broken); }),
            "Text translation failed: model file is damaged");
}

const char* kBody =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><w:body>)"
    R"(<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">Kalın </w:t></w:r><w:r><w:t>ve düz.</w:t></w:r></w:p>)"
    R"(<w:p/>)"
    R"(<w:p><w:pPr><w:jc w:val="center"/></w:pPr></w:p>)"
    R"(<w:p><w:r><w:t xml:space="preserve">   </w:t></w:r></w:p>)"
    R"(<w:p><w:r><w:t>Bir</w:t><w:tab/><w:t>iki</w:t><w:br/><w:t>üç</w:t></w:r></w:p>)"
    R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>Hücre bir</w:t></w:r></w:p></w:tc>)"
    R"(<w:tc><w:p><w:r><w:t>Hücre iki</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
    R"(<w:p><w:r><w:t>Kutunun önü</w:t></w:r><w:r><w:drawing><wp:anchor><a:graphic><a:graphicData><wps:wsp>)"
    R"(<wps:txbx><w:txbxContent><w:p><w:r><w:t>Kutudaki söz</w:t></w:r></w:p></w:txbxContent></wps:txbx>)"
    R"(</wps:wsp></a:graphicData></a:graphic></wp:anchor></w:drawing></w:r><w:r><w:t xml:space="preserve"> ve arkası</w:t></w:r></w:p>)"
    R"(<w:p><w:hyperlink r:id="rId9"><w:r><w:t>Bağlantı</w:t></w:r></w:hyperlink><w:r><w:t xml:space="preserve"> metni</w:t></w:r></w:p>)"
    R"(<w:sectPr/></w:body></w:document>)";

std::vector<std::string> texts(const DocxText& docx) {
  std::vector<std::string> all;
  for (std::size_t i = 0; i < docx.paragraph_count(); ++i) all.push_back(docx.text(i));
  return all;
}

TEST(DocxText, CollectsEveryParagraphWithTextInDocumentOrder) {
  testkit::TempDir dir("bexlo-docx-text");
  translate_testing::write_docx(dir / "in.docx", kBody);
  const DocxText docx = DocxText::open(dir / "in.docx");
  EXPECT_EQ(texts(docx), (std::vector<std::string>{"Kalın ve düz.", "Bir\tiki\nüç", "Hücre bir", "Hücre iki",
                                                   "Kutunun önü ve arkası", "Kutudaki söz", "Bağlantı metni"}));
}

TEST(DocxText, WritesIntoTheFirstRunAndKeepsEverythingElse) {
  testkit::TempDir dir("bexlo-docx-text");
  translate_testing::write_docx(dir / "in.docx", kBody);
  DocxText docx = DocxText::open(dir / "in.docx");
  docx.replace_text(0, "Bold & plain <too>.");
  docx.replace_text(1, "One\ttwo\nthree");
  docx.replace_text(4, "Before and after the box");
  docx.replace_text(6, "Link text");
  docx.save(dir / "out.docx");
  EXPECT_TRUE(testkit::part_files_in(dir.path()).empty());

  const DocxText again = DocxText::open(dir / "out.docx");
  EXPECT_EQ(texts(again), (std::vector<std::string>{"Bold & plain <too>.", "One\ttwo\nthree", "Hücre bir", "Hücre iki",
                                                    "Before and after the box", "Kutudaki söz", "Link text"}));
  const std::string xml = translate_testing::body_xml(dir / "out.docx");
  // The whole paragraph now carries the first run's bold.
  const auto bold = xml.find("<w:b");
  const auto translation = xml.find("Bold &amp; plain &lt;too&gt;.");
  ASSERT_NE(bold, std::string::npos);
  ASSERT_NE(translation, std::string::npos);
  EXPECT_LT(bold, translation);
  EXPECT_EQ(xml.substr(bold, translation - bold).find("</w:r>"), std::string::npos);
  for (const char* gone : {"ve düz", "Kutunun", "arkası", "Bağlantı", " metni"}) {
    EXPECT_EQ(xml.find(gone), std::string::npos) << gone;
  }
  // The text box, the link and the paragraph settings stay.
  EXPECT_NE(xml.find("<w:hyperlink r:id=\"rId9\">"), std::string::npos);
  EXPECT_NE(xml.find("<w:txbxContent>"), std::string::npos);
  EXPECT_NE(xml.find("<w:jc w:val=\"center\""), std::string::npos);
  EXPECT_NE(xml.find("standalone=\"yes\""), std::string::npos);
  // Other parts come through unchanged.
  const auto entries = testkit::read_zip(dir / "out.docx");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "[Content_Types].xml");
  EXPECT_EQ(entries[3].name, "word/styles.xml");
  EXPECT_EQ(entries[3].data, "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>");
}

// What XML 1.0 cannot hold never reaches the body: control characters,
// U+FFFE and U+FFFF are dropped, invalid UTF-8 becomes U+FFFD, and the
// saved body parses again.
TEST(DocxText, DropsCharactersXmlForbids) {
  testkit::TempDir dir("bexlo-docx-text");
  translate_testing::write_docx(dir / "in.docx", kBody);
  DocxText docx = DocxText::open(dir / "in.docx");
  docx.replace_text(0, std::string("a\x01" "b\x1f\x0b\x0c c\xEF\xBF\xBE\xEF\xBF\xBF"
                                   "d\te\r\nf \xFF g \xF0\x9F\x99\x82\0h",
                                   31));
  docx.save(dir / "out.docx");
  const std::string xml = translate_testing::body_xml(dir / "out.docx");
  EXPECT_EQ(xml.find("&#"), std::string::npos) << xml;
  const DocxText again = DocxText::open(dir / "out.docx");
  EXPECT_EQ(again.text(0), "ab cd\te\nf \xEF\xBF\xBD g \xF0\x9F\x99\x82h");
}

TEST(DocxText, RefusesWhatIsNotADocument) {
  testkit::TempDir dir("bexlo-docx-text");
  testkit::write_file(dir / "plain.docx", "not a zip archive");
  const std::string not_zip = error_of([&] { DocxText::open(dir / "plain.docx"); });
  EXPECT_EQ(not_zip.rfind("Cannot open " + (dir / "plain.docx").string() + " as a DOCX document: ", 0), 0u) << not_zip;
  translate_testing::write_docx(dir / "broken.docx", "<w:document><w:body>");
  EXPECT_NE(error_of([&] { DocxText::open(dir / "broken.docx"); }).find("Cannot read the text of"), std::string::npos);
}

}  // namespace
