#include "pdf_to_docx/convert.h"

#include <fstream>
#include <string_view>

#include "pdf/document.h"
#include "pdf/stext.h"
#include "pdf_to_docx/docx_writer.h"
#include "pdf_to_docx/layout.h"

namespace bexlo::pdf_to_docx {

std::string Paragraph::text() const {
  std::string out;
  for (const Run& r : runs) out += r.text;
  return out;
}

std::vector<Paragraph*> all_paragraphs(DocumentModel& document) {
  std::vector<Paragraph*> out;
  for (Section& section : document.sections) {
    for (Element& element : section.elements) {
      if (auto* paragraph = std::get_if<Paragraph>(&element)) out.push_back(paragraph);
      if (auto* table = std::get_if<Table>(&element)) {
        for (auto& row : table->rows) {
          for (auto& cell : row) {
            for (Paragraph& paragraph : cell.paragraphs) out.push_back(&paragraph);
          }
        }
      }
    }
  }
  return out;
}

namespace {

// A PDF starts with "%PDF-", after at most a little junk that readers
// accept. Anything else gets a message that names the problem instead of
// MuPDF's "no objects found", and what the file seems to be when it is a
// common picture or office file.
void require_pdf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // opening then reports what is wrong
  std::string head(1024, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.find("%PDF-") != std::string::npos) return;
  const std::string_view h = head;
  const char* kind = nullptr;
  if (h.starts_with("\xFF\xD8\xFF")) kind = "a JPEG image";
  else if (h.starts_with("\x89PNG")) kind = "a PNG image";
  else if (h.starts_with("GIF8")) kind = "a GIF image";
  else if (h.starts_with("II*") || h.starts_with("MM\0*")) kind = "a TIFF image";
  else if (h.starts_with("RIFF") && h.size() >= 12 && h.substr(8, 4) == "WEBP") kind = "a WebP image";
  else if (h.starts_with("PK\x03\x04")) kind = "a ZIP package, as Word and other office files are";
  if (kind != nullptr) throw InputError(std::string("The file is not a PDF: it is ") + kind + ".");
  throw InputError("The file is not a PDF.");
}

}  // namespace

DocumentModel read_pdf_layout(const std::filesystem::path& pdf, const Options& options) {
  require_pdf(pdf);
  // Opening refuses a PDF that needs a password, with the message every PDF tool gives.
  const pdf::Document document = pdf::Document::open(pdf);
  const int count = document.page_count();
  if (count <= 0) throw InputError("The PDF contains no pages.");

  // The body text size comes from the first pages, held until it is known;
  // later pages are read and laid out one at a time.
  constexpr int kSample = 8;
  std::vector<pdf::PageText> sample;
  for (int i = 0; i < count && i < kSample; ++i) sample.push_back(pdf::read_page_text(document, i));
  std::vector<const pdf::PageText*> pointers;
  for (const auto& page : sample) pointers.push_back(&page);
  const float body_size = most_common_size(pointers);

  DocumentModel model;
  for (int i = 0; i < count; ++i) {
    auto rules = [&] { return pdf::read_page_rules(document, i); };
    if (i < kSample) {
      model.sections.push_back(lay_out_page(sample[i], body_size, rules));
      sample[i] = pdf::PageText{};
    } else {
      model.sections.push_back(lay_out_page(pdf::read_page_text(document, i), body_size, rules));
    }
    if (options.on_page) options.on_page(i + 1, count);
  }
  return model;
}

Summary convert_pdf_to_docx(const std::filesystem::path& pdf, const std::filesystem::path& docx,
                            const Options& options) {
  const DocumentModel model = read_pdf_layout(pdf, options);
  write_docx(model, docx);
  Summary summary;
  summary.pages = static_cast<int>(model.sections.size());
  for (const Section& s : model.sections) {
    for (const Element& e : s.elements) {
      if (std::holds_alternative<Paragraph>(e)) ++summary.paragraphs;
      if (std::holds_alternative<Picture>(e)) ++summary.pictures;
      if (std::holds_alternative<Table>(e)) ++summary.tables;
    }
  }
  return summary;
}

}  // namespace bexlo::pdf_to_docx
