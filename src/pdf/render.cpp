/*
 * Opens a PDF with MuPDF, loads one page at a time and turns it into PNG bytes held in memory. A
 * renderer owns the document and hands out pages that own themselves; both keep using the caller's
 * Context, even in their destructors, so it must outlive them. The pixel count can be worked out
 * from a page's bounds before anything is drawn.
 */
#include "pdf/render.h"

#include "pdf/mupdf_call.h"

namespace bexlo::pdf {

using detail::call;

namespace {

fz_rect to_rect(const PageBox& box) {
  return fz_make_rect(static_cast<float>(box.x0), static_cast<float>(box.y0), static_cast<float>(box.x1),
                      static_cast<float>(box.y1));
}

}  // namespace

double rendered_pixels(const PageBox& bounds, double scale) {
  // Scales first, then rounds: 612 by 792 points at 1.5 gives 918 by 1188, so 1090584 pixels.
  const fz_irect box = fz_round_rect(
      fz_transform_rect(to_rect(bounds), fz_scale(static_cast<float>(scale), static_cast<float>(scale))));
  // Multiplied as doubles, since the product of two large int sides could overflow.
  return static_cast<double>(box.x1 - box.x0) * static_cast<double>(box.y1 - box.y0);
}

RenderPage::~RenderPage() {
  // Null once moved from, so the page is dropped only once.
  if (page_ != nullptr) fz_drop_page(ctx_->raw(), page_);
}

RenderPage::RenderPage(RenderPage&& other) noexcept : ctx_(other.ctx_), page_(other.page_) { other.page_ = nullptr; }

PageBox RenderPage::bounds() const {
  fz_context* ctx = ctx_->raw();
  const fz_rect r = call(ctx, [&] { return fz_bound_page(ctx, page_); });
  return {r.x0, r.y0, r.x1, r.y1};
}

std::string RenderPage::png(double scale) const {
  fz_context* ctx = ctx_->raw();
  const float s = static_cast<float>(scale);
  // No alpha channel, so the page is opaque.
  detail::Owned<fz_pixmap, fz_drop_pixmap> pixmap(
      ctx, call(ctx, [&] { return fz_new_pixmap_from_page(ctx, page_, fz_scale(s, s), fz_device_rgb(ctx), 0); }));
  fz_pixmap* pix = pixmap.get();
  detail::OwnedBuffer png(ctx,
                          call(ctx, [&] { return fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params); }));
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(ctx, png.get(), &data);
  // Copies the bytes out, because the buffer that owns them is dropped on return.
  return std::string(reinterpret_cast<const char*>(data), size);
}

PageRenderer::PageRenderer(const std::filesystem::path& path, Context& ctx) : ctx_(ctx) {
  fz_context* c = ctx_.raw();
  // Built outside the call, as a longjmp would skip the string's destructor.
  const std::string name = path.string();
  pdf_document* pdf = call(c, [&] { return pdf_open_document(c, name.c_str()); });
  doc_ = &pdf->super;
}

PageRenderer::~PageRenderer() { fz_drop_document(ctx_.raw(), doc_); }

bool PageRenderer::needs_password() const {
  fz_context* c = ctx_.raw();
  return call(c, [&] { return fz_needs_password(c, doc_); }) != 0;
}

int PageRenderer::page_count() const {
  fz_context* c = ctx_.raw();
  return call(c, [&] { return fz_count_pages(c, doc_); });
}

RenderPage PageRenderer::page(int index) const {
  fz_context* c = ctx_.raw();
  return RenderPage(ctx_, call(c, [&] { return fz_load_page(c, doc_, index); }));
}

void PageRenderer::shrink_cache() const { fz_shrink_store(ctx_.raw(), 50); }

}  // namespace bexlo::pdf
