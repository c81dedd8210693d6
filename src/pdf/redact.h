#pragma once
// Redaction of a PDF page: its plain text, black areas over every occurrence
// of chosen strings, and then the text, vector art and image pixels under
// those areas removed from the page's content. One page at a time, so a long
// document never holds more than one page's text.
#include <memory>
#include <string>
#include <string_view>

#include "pdf/document.h"

namespace bexlo::pdf {

class PageRedactor {
 public:
  // Loads page `index` (0-based) of `document` and its text. Throws PdfError,
  // or std::out_of_range for a page outside the document.
  PageRedactor(Document& document, int index);
  ~PageRedactor();
  PageRedactor(const PageRedactor&) = delete;
  PageRedactor& operator=(const PageRedactor&) = delete;

  // The text MuPDF extracts from the page, lines separated by '\n' (as
  // Document::page_text gives it).
  const std::string& text() const { return text_; }

  // Adds a black redaction area over each occurrence of `needle` on the page,
  // as MuPDF's text search finds them (letter case ignored, any white space
  // matching any white space); an occurrence over two lines gets one area
  // per line. Returns the number of areas added.
  int mark(std::string_view needle);

  // Applies the page's redaction areas: the text under them is removed,
  // image pixels under them blanked, links and free text notes over them
  // dropped, and they are painted black. Redaction annotations the page
  // already holds are applied too. Nothing happens when none were marked.
  // Throws PdfError; the page may then be partly redacted, so the document
  // must not be saved.
  void apply();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string text_;
};

}  // namespace bexlo::pdf
