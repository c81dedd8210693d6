#include "pdf/redact.h"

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
