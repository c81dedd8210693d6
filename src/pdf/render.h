#pragma once
// Drawing a PDF's pages as pictures, through MuPDF's own reader: the pages
// as MuPDF counts and lays them out, annotations drawn. MuPDF's headers stay
// out of this header.
#include <filesystem>
#include <string>

#include "pdf/context.h"
#include "pdf/pdf_error.h"

struct fz_document;
struct fz_page;

namespace bexlo::pdf {

// A page's bounds in points.
struct PageBox {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
};

// The pixels (width × height) a page of `bounds` has when drawn at `scale`
// pixels per point, with MuPDF's own rounding out to whole pixels.
double rendered_pixels(const PageBox& bounds, double scale);

class RenderPage {
 public:
  ~RenderPage();
  RenderPage(RenderPage&& other) noexcept;
  RenderPage(const RenderPage&) = delete;
  RenderPage& operator=(const RenderPage&) = delete;
  RenderPage& operator=(RenderPage&&) = delete;

  PageBox bounds() const;
  // The page as an opaque RGB PNG at `scale` pixels per point.
  std::string png(double scale) const;

 private:
  friend class PageRenderer;
  RenderPage(Context& ctx, fz_page* page) : ctx_(&ctx), page_(page) {}
  Context* ctx_;
  fz_page* page_;
};

// One PDF open for drawing. Every MuPDF failure is a PdfError.
class PageRenderer {
 public:
  // The PDF reader only, whatever the file's name or content claims.
  PageRenderer(const std::filesystem::path& path, Context& ctx);
  ~PageRenderer();
  PageRenderer(const PageRenderer&) = delete;
  PageRenderer& operator=(const PageRenderer&) = delete;

  bool needs_password() const;
  int page_count() const;
  RenderPage page(int index) const;
  // Halves MuPDF's cache: what every page uses (fonts, recently used) stays,
  // earlier pages' pictures go, so memory stays flat over a long document.
  void shrink_cache() const;

 private:
  Context& ctx_;
  fz_document* doc_ = nullptr;
};

}  // namespace bexlo::pdf
