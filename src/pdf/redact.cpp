#include "pdf/redact.h"

#include <vector>

#include "pdf/mupdf_call.h"

namespace bexlo::pdf {

using detail::call;

namespace {

void drop_pdf_page(fz_context* ctx, pdf_page* page) { fz_drop_page(ctx, page ? &page->super : nullptr); }

}  // namespace

struct PageRedactor::Impl {
  Impl(fz_context* c, pdf_page* p) : ctx(c), page(c, p) {}
  ~Impl() { fz_drop_stext_page(ctx, stext); }  // MuPDF's drop functions never throw
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  fz_context* ctx;
  detail::Owned<pdf_page, drop_pdf_page> page;
  fz_stext_page* stext = nullptr;
  std::vector<fz_quad> quads;  // marked, not yet applied
};

PageRedactor::PageRedactor(Document& document, int index) {
  document.check_page_range(index, index);
  document.write_page_tree();  // MuPDF finds the page through the tree
  fz_context* c = document.context().raw();
  pdf_document* doc = document.raw();
  impl_ = std::make_unique<Impl>(c, call(c, [&] { return pdf_load_page(c, doc, index); }));
  pdf_page* page = impl_->page.get();
  // One text page serves both the extraction and every search.
  impl_->stext = call(c, [&] { return fz_new_stext_page_from_page(c, &page->super, nullptr); });
  fz_stext_page* stext = impl_->stext;
  detail::OwnedBuffer text(c, call(c, [&] { return fz_new_buffer_from_stext_page(c, stext); }));
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(c, text.get(), &data);
  text_.assign(reinterpret_cast<const char*>(data), size);
}

PageRedactor::~PageRedactor() = default;

int PageRedactor::mark(std::string_view needle_view) {
  if (needle_view.empty()) return 0;
  fz_context* c = impl_->ctx;
  const std::string needle(needle_view);
  const char* text = needle.c_str();
  fz_stext_page* stext = impl_->stext;
  // MuPDF stops at the room it is given: grow it until the hits fit.
  std::vector<fz_quad> quads(256);
  std::vector<int> marks(quads.size());
  int hits = 0;
  for (;;) {
    fz_quad* q = quads.data();
    int* m = marks.data();
    const int room = static_cast<int>(quads.size());
    hits = call(c, [&] { return fz_search_stext_page(c, stext, text, m, q, room); });
    if (hits < room) break;
    quads.resize(quads.size() * 4);
    marks.resize(quads.size());
  }
  impl_->quads.insert(impl_->quads.end(), quads.begin(), quads.begin() + hits);
  return hits;
}

void PageRedactor::apply() {
  if (impl_->quads.empty()) return;
  fz_context* c = impl_->ctx;
  pdf_page* page = impl_->page.get();
  // One redaction annotation holds every area of the page: MuPDF tests each
  // glyph against each annotation, so one annotation with many areas costs
  // far less than many annotations.
  const fz_quad* quads = impl_->quads.data();
  const int count = static_cast<int>(impl_->quads.size());
  call(c, [&] {
    pdf_annot* annot = pdf_create_annot(c, page, PDF_ANNOT_REDACT);
    fz_try(c) { pdf_set_annot_quad_points(c, annot, count, quads); }
    fz_always(c) { pdf_drop_annot(c, annot); }
    fz_catch(c) { fz_rethrow(c); }
  });
  pdf_redact_options options{};
  options.black_boxes = 1;
  options.image_method = PDF_REDACT_IMAGE_PIXELS;
  call(c, [&] { pdf_redact_page(c, page->doc, page, &options); });
  impl_->quads.clear();
}

}  // namespace bexlo::pdf
