#pragma once
// DOCX packages and PDFs written by the translation tests themselves.
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::translate_testing {

// A DOCX package with `document_xml` as its body and a styles part.
void write_docx(const std::filesystem::path& path, const std::string& document_xml);

// word/document.xml of a DOCX package.
std::string body_xml(const std::filesystem::path& docx);

// A one-page PDF in Helvetica: one line per paragraph, well apart; the first
// paragraph starts with `bold_start` in Helvetica-Bold (if not empty).
void write_paragraphs_pdf(const std::filesystem::path& path, const std::string& bold_start,
                          const std::vector<std::string>& paragraphs);

}  // namespace bexlo::translate_testing
