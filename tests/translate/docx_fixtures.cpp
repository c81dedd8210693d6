#include "translate/docx_fixtures.h"

#include <stdexcept>

#include "core/zip_writer.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/pdf_objects.h"
#include "testkit/temp_dir.h"

namespace bexlo::translate_testing {

void write_docx(const std::filesystem::path& path, const std::string& document_xml) {
  ZipWriter zip(path);
  zip.add_bytes(
      "[Content_Types].xml",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)",
      ZipWriter::Method::Deflate);
  zip.add_bytes(
      "_rels/.rels",
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)",
      ZipWriter::Method::Deflate);
  zip.add_bytes("word/document.xml", document_xml, ZipWriter::Method::Deflate);
  zip.add_bytes("word/styles.xml",
                "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>",
                ZipWriter::Method::Stored);
  zip.finish();
}

std::string body_xml(const std::filesystem::path& docx) {
  for (const auto& entry : testkit::read_zip(docx)) {
    if (entry.name == "word/document.xml") return entry.data;
  }
  throw std::runtime_error(docx.string() + " has no word/document.xml");
}

void write_paragraphs_pdf(const std::filesystem::path& path, const std::string& bold_start,
                          const std::vector<std::string>& paragraphs) {
  std::string content;
  int y = 720;
  for (std::size_t i = 0; i < paragraphs.size(); ++i, y -= 60) {
    content += "BT 72 " + std::to_string(y) + " Td ";
    if (i == 0 && !bold_start.empty()) content += "/F2 12 Tf (" + bold_start + ") Tj ";
    content += "/F1 12 Tf (" + paragraphs[i] + ") Tj ET\n";
  }
  const std::string pdf = testkit::assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R /F2 5 0 R >> >> "
      "/Contents 6 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>",
      testkit::pdf_stream("", content),
  });
  testkit::write_file(path, pdf);
}

}  // namespace bexlo::translate_testing
