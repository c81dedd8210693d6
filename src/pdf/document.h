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
struct pdf_obj;

namespace bexlo::pdf {

// The pages are those the page tree really holds, found by one walk of it
// when first needed; a count the file claims is never trusted. Page work
// changes a list of those pages, and saving writes them as one flat tree,
// so every page loop and every append costs the same whatever the size.
class Document {
 public:
  // Messages of the PdfErrors for files that cannot be worked on.
  static constexpr const char* kPasswordProtected = "The PDF is password-protected.";
  static constexpr const char* kDamagedTree = "The PDF is damaged: its page tree cannot be read.";
  static constexpr const char* kNoPages = "The PDF has no pages.";

  // Opens a PDF file. Throws PdfError (missing, unreadable or damaged file;
  // kPasswordProtected when it needs a password to open: one encrypted with
  // an owner password only opens).
  static Document open(const std::filesystem::path& path, Context& ctx = Context::this_thread());
  // A new document without pages.
  static Document create(Context& ctx = Context::this_thread());

  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Throws PdfError(kDamagedTree) for a tree without a catalogue, a node
  // that is not a dictionary, or a node reached twice (a cycle, or a shared
  // subtree that could multiply the pages without end).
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
  // Writes it compacted: objects nothing refers to removed, duplicate objects
  // and streams merged, the objects renumbered, streams deflated. For
  // documents whose content was cut (redaction), so nothing removed lingers
  // in the file.
  void save_compacted(const std::filesystem::path& path);
  // MuPDF's cleaning save, for making a file smaller: unused objects
  // dropped, duplicates merged, the file compacted, every stream (images and
  // fonts too) deflated and content streams cleaned.
  void save_cleaned(const std::filesystem::path& path);

  // The text MuPDF extracts from a page, lines separated by '\n'.
  std::string page_text(int index) const;

  // For code inside src/pdf that calls MuPDF directly. The page tree in
  // raw() matches the pages only after save() or page_text().
  Context& context() const { return *ctx_; }
  pdf_document* raw() const { return doc_; }

 private:
  friend class PageRedactor;
  Document(Context& ctx, pdf_document* doc) : ctx_(&ctx), doc_(doc) {}
  void check_same_context(const Document& other) const;
  void check_page_range(int first, int last) const;
  // Garbage collection level 4 and deflated streams; `clean` also deflates
  // images and fonts and cleans the content streams.
  void save_collected(const std::filesystem::path& path, bool clean);
  // The page objects in order, each holding a reference of ours.
  const std::vector<pdf_obj*>& pages() const;
  // Writes the pages as the document's page tree, if they changed.
  void write_page_tree() const;
  void drop_pages() noexcept;

  Context* ctx_;
  pdf_document* doc_;
  mutable std::vector<pdf_obj*> pages_;
  mutable bool pages_read_ = false;
  mutable bool tree_changed_ = false;
};

}  // namespace bexlo::pdf
