#include "pdf/document.h"

#include <stdexcept>
#include <string>

#include "pdf/mupdf_call.h"

namespace bexlo::pdf {

using detail::call;

Document Document::open(const std::filesystem::path& path, Context& ctx) {
  fz_context* c = ctx.raw();
  const std::string name = path.string();
  pdf_document* doc = call(c, [&] { return pdf_open_document(c, name.c_str()); });
  return Document(ctx, doc);
}

Document Document::create(Context& ctx) {
  fz_context* c = ctx.raw();
  pdf_document* doc = call(c, [&] { return pdf_create_document(c); });
  return Document(ctx, doc);
}

Document::~Document() {
  if (doc_ != nullptr) pdf_drop_document(ctx_->raw(), doc_);
}

Document::Document(Document&& other) noexcept : ctx_(other.ctx_), doc_(other.doc_) { other.doc_ = nullptr; }

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    if (doc_ != nullptr) pdf_drop_document(ctx_->raw(), doc_);
    ctx_ = other.ctx_;
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

int Document::page_count() const {
  fz_context* c = ctx_->raw();
  return call(c, [&] { return pdf_count_pages(c, doc_); });
}

void Document::check_same_context(const Document& other) const {
  if (other.ctx_ != ctx_) throw std::invalid_argument("documents belong to different MuPDF contexts");
  if (&other == this) throw std::invalid_argument("a document cannot copy pages from itself");
}

void Document::check_page_range(int first, int last) const {
  if (first < 0 || last < first || last >= page_count()) {
    throw std::out_of_range("page range " + std::to_string(first) + ".." + std::to_string(last) +
                            " outside a document of " + std::to_string(page_count()) + " pages");
  }
}

void Document::append_pages(const Document& source) {
  const int count = source.page_count();
  if (count > 0) append_pages(source, 0, count - 1);
}

void Document::append_pages(const Document& source, int first, int last) {
  check_same_context(source);
  source.check_page_range(first, last);
  fz_context* c = ctx_->raw();
  pdf_document* src = source.doc_;
  pdf_document* dst = doc_;
  // One graft map for the whole run, so objects the pages share are copied once.
  detail::OwnedGraftMap map(c, call(c, [&] { return pdf_new_graft_map(c, dst); }));
  pdf_graft_map* raw_map = map.get();
  call(c, [&] {
    for (int page = first; page <= last; ++page) pdf_graft_mapped_page(c, raw_map, -1, src, page);
  });
}

void Document::delete_pages(int first, int last) {
  check_page_range(first, last);
  fz_context* c = ctx_->raw();
  call(c, [&] { pdf_delete_page_range(c, doc_, first, last + 1); });
}

void Document::keep_pages(const std::vector<int>& pages) {
  const int count = page_count();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] < 0 || pages[i] >= count || (i > 0 && pages[i] <= pages[i - 1])) {
      throw std::invalid_argument("pages to keep must be ascending page indices of the document");
    }
  }
  // Delete the gaps from the back so the indices still to visit stay valid.
  int end = count;  // exclusive end of the gap after the kept page in hand
  for (auto kept = pages.rbegin(); kept != pages.rend(); ++kept) {
    if (*kept + 1 < end) delete_pages(*kept + 1, end - 1);
    end = *kept;
  }
  if (end > 0) delete_pages(0, end - 1);
}

void Document::append_text_page(std::string_view text) {
  std::string content = "BT /F1 24 Tf 72 712 Td (";
  for (char ch : text) {
    if (ch == '(' || ch == ')' || ch == '\\') content += '\\';
    content += (ch >= 0x20 && ch < 0x7f) ? ch : '?';
  }
  content += ") Tj ET\n";

  fz_context* c = ctx_->raw();
  pdf_document* doc = doc_;
  detail::OwnedObj font(c, call(c, [&] { return pdf_new_dict(c, doc, 4); }));
  pdf_obj* font_dict = font.get();
  call(c, [&] {
    pdf_dict_put(c, font_dict, PDF_NAME(Type), PDF_NAME(Font));
    pdf_dict_put(c, font_dict, PDF_NAME(Subtype), PDF_NAME(Type1));
    pdf_dict_put_name(c, font_dict, PDF_NAME(BaseFont), "Helvetica");
    pdf_dict_put(c, font_dict, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
  });
  detail::OwnedObj font_ref(c, call(c, [&] { return pdf_add_object(c, doc, font_dict); }));
  detail::OwnedObj resources(c, call(c, [&] { return pdf_new_dict(c, doc, 1); }));
  pdf_obj* resources_dict = resources.get();
  pdf_obj* font_ref_obj = font_ref.get();
  call(c, [&] {
    pdf_obj* fonts = pdf_dict_put_dict(c, resources_dict, PDF_NAME(Font), 1);
    pdf_dict_puts(c, fonts, "F1", font_ref_obj);
  });
  detail::OwnedBuffer contents(c, call(c, [&] {
                                 return fz_new_buffer_from_copied_data(
                                     c, reinterpret_cast<const unsigned char*>(content.data()), content.size());
                               }));
  fz_buffer* contents_buffer = contents.get();
  const fz_rect letter{0, 0, 612, 792};
  detail::OwnedObj page(c, call(c, [&] { return pdf_add_page(c, doc, letter, 0, resources_dict, contents_buffer); }));
  pdf_obj* page_obj = page.get();
  call(c, [&] { pdf_insert_page(c, doc, -1, page_obj); });
}

void Document::save(const std::filesystem::path& path) {
  fz_context* c = ctx_->raw();
  const std::string name = path.string();
  call(c, [&] { pdf_save_document(c, doc_, name.c_str(), &pdf_default_write_options); });
}

std::string Document::page_text(int index) const {
  check_page_range(index, index);
  fz_context* c = ctx_->raw();
  fz_document* doc = &doc_->super;
  detail::OwnedBuffer text(c, call(c, [&] { return fz_new_buffer_from_page_number(c, doc, index, nullptr); }));
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(c, text.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace bexlo::pdf
