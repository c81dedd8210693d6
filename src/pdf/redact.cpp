#include "pdf/redact.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pdf/mupdf_call.h"
#include "unicode/unicode.h"

namespace bexlo::pdf {

using detail::call;

namespace {

void drop_pdf_page(fz_context* ctx, pdf_page* page) { fz_drop_page(ctx, page ? &page->super : nullptr); }

bool is_blank(char32_t c) { return unicode::is_space(c) || c == U'\u00a0'; }

// Letters compared without case (simple folding, with i, I, İ and ı as one
// letter, as text files are masked).
char32_t canonical(char32_t c) {
  if (c == U'I' || c == U'\u0130' || c == U'\u0131') return U'i';
  return unicode::fold(c);
}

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
  // The page's characters for searching: case folded, each run of white
  // space (line ends included) one space, with the character each stands
  // for (null for the spaces) and its line.
  std::u32string search_text;
  std::vector<const fz_stext_char*> chars;
  std::vector<int> lines;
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
  int line_number = 0;
  auto add = [&](char32_t ch, const fz_stext_char* from) {
    if (is_blank(ch)) {
      if (!impl_->search_text.empty() && impl_->search_text.back() == U' ') return;
      ch = U' ';
      from = nullptr;
    }
    impl_->search_text += canonical(ch);
    impl_->chars.push_back(from);
    impl_->lines.push_back(line_number);
  };
  for (fz_stext_block* block = stext->first_block; block; block = block->next) {
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next, ++line_number) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) add(static_cast<char32_t>(ch->c), ch);
      add(U' ', nullptr);
    }
  }
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(c, text.get(), &data);
  text_.assign(reinterpret_cast<const char*>(data), size);
}

PageRedactor::~PageRedactor() = default;

int PageRedactor::mark(std::string_view needle_view) {
  // The needle as the page's search text is kept: folded, white space runs
  // as one space.
  std::u32string needle;
  for (char32_t ch : unicode::decode(needle_view)) {
    if (is_blank(ch)) {
      if (!needle.empty() && needle.back() == U' ') continue;
      ch = U' ';
    }
    needle += canonical(ch);
  }
  if (needle.empty()) return 0;
  const std::u32string& text = impl_->search_text;
  int areas = 0;
  for (std::size_t at = text.find(needle); at != std::u32string::npos; at = text.find(needle, at)) {
    const std::size_t end = at + needle.size();
    // one area per line the occurrence covers, from its first character on
    // that line to its last
    const fz_stext_char* first = nullptr;
    const fz_stext_char* last = nullptr;
    int line = -1;
    auto close = [&] {
      if (first == nullptr) return;
      impl_->quads.push_back({first->quad.ul, last->quad.ur, first->quad.ll, last->quad.lr});
      ++areas;
      first = last = nullptr;
    };
    for (std::size_t k = at; k < end; ++k) {
      const fz_stext_char* ch = impl_->chars[k];
      if (ch == nullptr) continue;
      if (impl_->lines[k] != line) {
        close();
        line = impl_->lines[k];
      }
      if (first == nullptr) first = ch;
      last = ch;
    }
    close();
    at = end;
  }
  return areas;
}

namespace {

// The page's redaction areas in the page's content coordinates (where
// MuPDF's content filter measures glyphs and images), sorted by y0, with the
// largest y1 so far: a glyph tests only the areas whose y range meets its
// own, instead of every area of the page.
class Areas {
 public:
  explicit Areas(std::vector<fz_quad> quads) : quads_(std::move(quads)) {
    rects_.reserve(quads_.size());
    for (const fz_quad& q : quads_) rects_.push_back(fz_rect_from_quad(q));
    std::sort(rects_.begin(), rects_.end(), [](const fz_rect& a, const fz_rect& b) { return a.y0 < b.y0; });
    reach_.reserve(rects_.size());
    for (const fz_rect& r : rects_) reach_.push_back(reach_.empty() ? r.y1 : std::max(reach_.back(), r.y1));
  }

  const std::vector<fz_quad>& quads() const { return quads_; }

  // Whether `box` shares some inside with an area (edges that only touch do
  // not count), as MuPDF's own redaction decides for glyphs and links.
  bool cover(fz_rect box) const {
    // every area before the first whose reach passes box.y0 ends at or below it
    const auto from = std::upper_bound(reach_.begin(), reach_.end(), box.y0) - reach_.begin();
    for (auto i = static_cast<std::size_t>(from); i < rects_.size() && rects_[i].y0 < box.y1; ++i) {
      if (!fz_is_empty_rect(fz_intersect_rect(box, rects_[i]))) return true;
    }
    return false;
  }

  // Whether `p` lies inside an area (not on its edge).
  bool hold(fz_point p) const {
    const auto from = std::upper_bound(reach_.begin(), reach_.end(), p.y) - reach_.begin();
    for (auto i = static_cast<std::size_t>(from); i < rects_.size() && rects_[i].y0 < p.y; ++i) {
      const fz_rect& r = rects_[i];
      if (r.x0 < p.x && p.x < r.x1 && p.y < r.y1) return true;
    }
    return false;
  }

  // Whether `box` meets an area at all, edges included: wider than any test
  // MuPDF makes for images, so no image it would blank is missed.
  bool meet(fz_rect box) const {
    const auto from = std::lower_bound(reach_.begin(), reach_.end(), box.y0) - reach_.begin();
    for (auto i = static_cast<std::size_t>(from); i < rects_.size() && rects_[i].y0 <= box.y1; ++i) {
      const fz_rect& r = rects_[i];
      if (r.x0 <= box.x1 && box.x0 <= r.x1 && r.y0 <= box.y1 && box.y0 <= r.y1) return true;
    }
    return false;
  }

 private:
  std::vector<fz_quad> quads_;
  std::vector<fz_rect> rects_;  // by y0
  std::vector<float> reach_;    // reach_[i]: the largest y1 of rects_[0..i]
};

// What the content filter's callbacks share. They run inside MuPDF, so they
// hold nothing that needs destroying and never throw.
struct FilterState {
  const Areas* areas;
  bool image_met = false;
};

int remove_glyph(fz_context*, void* opaque, int*, int, fz_matrix trm, fz_matrix ctm, fz_rect bbox) {
  const auto* state = static_cast<const FilterState*>(opaque);
  // The glyph goes when the middle of its box (advance by ascender and
  // descender, the box its area was made from) lies under an area. Boxes of
  // lines set closer than the font's own height reach deep into the lines
  // above and below, so any overlap would take glyphs that were never marked.
  const fz_rect box = fz_transform_rect(bbox, fz_concat(trm, ctm));
  return state->areas->hold({(box.x0 + box.x1) / 2, (box.y0 + box.y1) / 2}) ? 1 : 0;
}

fz_image* note_image(fz_context* ctx, void* opaque, fz_matrix ctm, const char*, fz_image* image) {
  auto* state = static_cast<FilterState*>(opaque);
  if (state->areas->meet(fz_transform_rect(fz_unit_rect, ctm))) state->image_met = true;
  return fz_keep_image(ctx, image);
}

// Appended to the filtered page content, whose graphics state the filter
// leaves as it was at the start, so the coordinates are the page's own.
void draw_boxes(fz_context* ctx, fz_buffer* buffer, void* opaque) {
  const auto* state = static_cast<const FilterState*>(opaque);
  if (state->image_met) return;  // MuPDF's own pass that follows draws them
  fz_append_string(ctx, buffer, "0 g\n");
  for (const fz_quad& q : state->areas->quads()) {
    fz_append_printf(ctx, buffer, "%g %g m %g %g l %g %g l %g %g l f\n", q.ll.x, q.ll.y, q.lr.x, q.lr.y, q.ur.x, q.ur.y,
                     q.ul.x, q.ul.y);
  }
}

bool has_redact_annotation(fz_context* ctx, pdf_page* page) {
  return call(ctx, [&] {
    for (pdf_annot* a = pdf_first_annot(ctx, page); a; a = pdf_next_annot(ctx, a))
      if (pdf_annot_type(ctx, a) == PDF_ANNOT_REDACT) return true;
    return false;
  });
}

// MuPDF's own redaction of the page, through one redaction annotation that
// holds every area (`quads` in fz page space). Used where an image meets an
// area (MuPDF blanks its pixels under the areas) and where the page already
// holds redaction annotations of its own, which MuPDF applies with ours.
void redact_with_mupdf(fz_context* ctx, pdf_page* page, const std::vector<fz_quad>& quads) {
  const fz_quad* data = quads.data();
  const int count = static_cast<int>(quads.size());
  call(ctx, [&] {
    pdf_annot* annot = pdf_create_annot(ctx, page, PDF_ANNOT_REDACT);
    fz_try(ctx) { pdf_set_annot_quad_points(ctx, annot, count, data); }
    fz_always(ctx) { pdf_drop_annot(ctx, annot); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  pdf_redact_options options{};
  options.black_boxes = 1;
  options.image_method = PDF_REDACT_IMAGE_PIXELS;
  call(ctx, [&] { pdf_redact_page(ctx, page->doc, page, &options); });
}

// What MuPDF's redaction does beyond the content: links and free text
// annotations over an area go.
void remove_annotations_under(fz_context* ctx, pdf_page* page, const Areas& areas) {
  call(ctx, [&] {
    pdf_obj* annots = pdf_dict_get(ctx, page->obj, PDF_NAME(Annots));
    for (int k = 0; k < pdf_array_len(ctx, annots);) {
      pdf_obj* link = pdf_array_get(ctx, annots, k);
      if (pdf_dict_get(ctx, link, PDF_NAME(Subtype)) == PDF_NAME(Link) &&
          areas.cover(pdf_dict_get_rect(ctx, link, PDF_NAME(Rect)))) {
        pdf_array_delete(ctx, annots, k);
      } else {
        ++k;
      }
    }
    pdf_annot* annot = pdf_first_annot(ctx, page);
    while (annot) {
      if (pdf_annot_type(ctx, annot) == PDF_ANNOT_FREE_TEXT &&
          areas.cover(pdf_dict_get_rect(ctx, pdf_annot_obj(ctx, annot), PDF_NAME(Rect)))) {
        pdf_delete_annot(ctx, page, annot);
        annot = pdf_first_annot(ctx, page);
      } else {
        annot = pdf_next_annot(ctx, annot);
      }
    }
  });
}

}  // namespace

void PageRedactor::apply() {
  if (impl_->quads.empty()) return;
  fz_context* c = impl_->ctx;
  pdf_page* page = impl_->page.get();
  std::vector<fz_quad> marked;
  marked.swap(impl_->quads);
  if (has_redact_annotation(c, page)) {
    redact_with_mupdf(c, page, marked);
    return;
  }
  // MuPDF's own redaction reads every area back from the annotation's
  // QuadPoints, as PDF objects, for every glyph of the page; here the content
  // filter runs with the areas held as plain rectangles in content
  // coordinates (the marks are in fz page space: rotation and media box
  // origin undone).
  fz_rect mediabox;
  fz_matrix page_ctm;
  call(c, [&] { pdf_page_transform(c, page, &mediabox, &page_ctm); });
  const fz_matrix to_content = fz_invert_matrix(page_ctm);
  std::vector<fz_quad> content_quads;
  content_quads.reserve(marked.size());
  for (const fz_quad& q : marked) content_quads.push_back(fz_transform_quad(q, to_content));
  const Areas areas(std::move(content_quads));
  FilterState state{&areas};
  pdf_filter_options options{};
  options.opaque = &state;
  options.text_filter = remove_glyph;
  options.image_filter = note_image;
  options.end_page = draw_boxes;
  options.recurse = 0;         // patterns, soft masks and Type 3 glyphs are left as MuPDF leaves them
  options.instance_forms = 1;  // each use of a form filtered on its own, at its own place
  options.sanitize = 1;
  options.ascii = 1;
  call(c, [&] { pdf_filter_page_contents(c, page->doc, page, &options); });
  if (state.image_met) {
    // The text is gone already; MuPDF blanks the image pixels under the
    // areas, paints the boxes and removes the links.
    redact_with_mupdf(c, page, marked);
    return;
  }
  remove_annotations_under(c, page, areas);
  page->doc->redacted = 1;  // as MuPDF marks it: never saved incrementally
}

}  // namespace bexlo::pdf
