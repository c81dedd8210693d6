#pragma once
// An open or new PDF document. All page work of the tools goes through here;
// MuPDF's headers stay out of this header so tools don't depend on them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/context.h"
#include "pdf/pdf_error.h"

struct pdf_document;

namespace bexlo::pdf {

class Document {
 public:
  // Opens a PDF file. Throws PdfError (missing, unreadable or damaged file).
  static Document open(const std::filesystem::path& path, Context& ctx = Context::this_thread());
  // A new document without pages.
  static Document create(Context& ctx = Context::this_thread());

  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int page_count() const;

  // Copies pages of `source` (same context) to the end of this document.
  // Objects shared between the copied pages (fonts, images) are copied once.
  void append_pages(const Document& source);
  // Pages first..last, 0-based and inclusive; std::out_of_range if outside.
  void append_pages(const Document& source, int first, int last);

  // Removes pages first..last (0-based, inclusive) from the page tree.
  void delete_pages(int first, int last);
  // Keeps only `pages` (0-based, strictly ascending), in document order.
  // std::invalid_argument if not ascending or outside the document.
  void keep_pages(const std::vector<int>& pages);

  // Adds a US Letter page at the end showing `text` on one line in
  // Helvetica. Printable ASCII only; anything else shows as '?'.
  void append_text_page(std::string_view text);

  // Writes the whole document with MuPDF's default write options.
  void save(const std::filesystem::path& path);

  // The text MuPDF extracts from a page, lines separated by '\n'.
  std::string page_text(int index) const;

  // For code inside src/pdf that calls MuPDF directly.
  Context& context() const { return *ctx_; }
  pdf_document* raw() const { return doc_; }

 private:
  Document(Context& ctx, pdf_document* doc) : ctx_(&ctx), doc_(doc) {}
  void check_same_context(const Document& other) const;
  void check_page_range(int first, int last) const;

  Context* ctx_;
  pdf_document* doc_;
};

}  // namespace bexlo::pdf
