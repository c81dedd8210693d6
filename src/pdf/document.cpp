#include "pdf/document.h"

#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include "pdf/mupdf_call.h"

namespace bexlo::pdf {

using detail::call;

Document Document::open(const std::filesystem::path& path, Context& ctx) {
  fz_context* c = ctx.raw();
  const std::string name = path.string();
  pdf_document* doc = call(c, [&] { return pdf_open_document(c, name.c_str()); });
  Document document(ctx, doc);
  // An owner password alone lets MuPDF open the file as it is; a user
  // password would have to be typed, and without it every page is noise.
  const int locked = call(c, [&] { return pdf_needs_password(c, doc); });
  if (locked && !call(c, [&] { return pdf_authenticate_password(c, doc, ""); })) {
    throw PdfError(kPasswordProtected);
  }
  return document;
}

Document Document::create(Context& ctx) {
  fz_context* c = ctx.raw();
  pdf_document* doc = call(c, [&] { return pdf_create_document(c); });
  return Document(ctx, doc);
}

Document::~Document() {
  drop_pages();
  if (doc_ != nullptr) pdf_drop_document(ctx_->raw(), doc_);
}

Document::Document(Document&& other) noexcept
    : ctx_(other.ctx_),
      doc_(std::exchange(other.doc_, nullptr)),
      pages_(std::move(other.pages_)),
      pages_read_(std::exchange(other.pages_read_, false)),
      tree_changed_(std::exchange(other.tree_changed_, false)) {
  other.pages_.clear();
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    drop_pages();
    if (doc_ != nullptr) pdf_drop_document(ctx_->raw(), doc_);
    ctx_ = other.ctx_;
    doc_ = std::exchange(other.doc_, nullptr);
    pages_ = std::move(other.pages_);
    other.pages_.clear();
    pages_read_ = std::exchange(other.pages_read_, false);
    tree_changed_ = std::exchange(other.tree_changed_, false);
  }
  return *this;
}

void Document::drop_pages() noexcept {
  for (pdf_obj* page : pages_) pdf_drop_obj(ctx_->raw(), page);
  pages_.clear();
  pages_read_ = false;
}

const std::vector<pdf_obj*>& Document::pages() const {
  if (pages_read_) return pages_;
  fz_context* c = ctx_->raw();
  pdf_document* doc = doc_;
  // One walk of the tree as it is, without MuPDF's page lookup: that trusts
  // each node's /Count and walks again for every page.
  std::vector<pdf_obj*> found;
  std::unordered_set<int> seen;  // object numbers of the nodes met
  struct Level {
    pdf_obj* kids;
    int length;
    int next;
  };
  std::vector<Level> levels;
  // A node: its pages or kids are queued; false when it is not a dictionary,
  // or was met before.
  auto visit = [&](pdf_obj* node) {
    if (call(c, [&] { return pdf_is_indirect(c, node); })) {
      if (!seen.insert(call(c, [&] { return pdf_to_num(c, node); })).second) return false;
    }
    if (!call(c, [&] { return pdf_is_dict(c, node); })) return false;
    pdf_obj* type = call(c, [&] { return pdf_dict_get(c, node, PDF_NAME(Type)); });
    pdf_obj* kids = call(c, [&] { return pdf_dict_get(c, node, PDF_NAME(Kids)); });
    const bool is_array = call(c, [&] { return pdf_is_array(c, kids); });
    const bool inner = call(c, [&] { return pdf_name_eq(c, type, PDF_NAME(Pages)); }) ||
                       (is_array && !call(c, [&] { return pdf_name_eq(c, type, PDF_NAME(Page)); }));
    if (!inner) {
      // A page is a plain dictionary; anything else (a font, a stream) here is damage.
      if (type != nullptr && !call(c, [&] { return pdf_name_eq(c, type, PDF_NAME(Page)); })) return false;
      if (call(c, [&] { return pdf_is_stream(c, node); })) return false;
      found.push_back(call(c, [&] { return pdf_keep_obj(c, node); }));
      return true;
    }
    if (is_array) levels.push_back({kids, call(c, [&] { return pdf_array_len(c, kids); }), 0});
    return true;
  };
  try {
    pdf_obj* root = call(c, [&] { return pdf_dict_getp(c, pdf_trailer(c, doc), "Root/Pages"); });
    if (root == nullptr || !visit(root) || !found.empty()) throw PdfError(kDamagedTree);
    while (!levels.empty()) {
      Level& level = levels.back();
      if (level.next == level.length) {
        levels.pop_back();
        continue;
      }
      pdf_obj* kids = level.kids;
      const int at = level.next++;
      pdf_obj* kid = call(c, [&] { return pdf_array_get(c, kids, at); });
      if (!visit(kid)) throw PdfError(kDamagedTree);
    }
  } catch (...) {
    for (pdf_obj* page : found) pdf_drop_obj(c, page);
    throw;
  }
  pages_ = std::move(found);
  pages_read_ = true;
  return pages_;
}

int Document::page_count() const { return static_cast<int>(pages().size()); }

void Document::write_page_tree() const {
  if (!tree_changed_) return;
  fz_context* c = ctx_->raw();
  pdf_document* doc = doc_;
  const int count = static_cast<int>(pages_.size());
  // The nodes between the root and the pages go: what a page inherited from
  // them moves into the page first.
  for (pdf_obj*& page : pages_) {
    pdf_obj* p = page;
    call(c, [&] { pdf_flatten_inheritable_page_items(c, p); });
    if (!call(c, [&] { return pdf_is_indirect(c, p); })) {
      pdf_obj* ref = call(c, [&] { return pdf_add_object(c, doc, p); });
      pdf_drop_obj(c, page);
      page = ref;
    }
  }
  detail::OwnedObj kids(c, call(c, [&] { return pdf_new_array(c, doc, count); }));
  detail::OwnedObj node(c, call(c, [&] { return pdf_new_dict(c, doc, 3); }));
  pdf_obj* kids_array = kids.get();
  pdf_obj* node_dict = node.get();
  call(c, [&] {
    pdf_dict_put(c, node_dict, PDF_NAME(Type), PDF_NAME(Pages));
    pdf_dict_put_int(c, node_dict, PDF_NAME(Count), count);
    pdf_dict_put(c, node_dict, PDF_NAME(Kids), kids_array);
  });
  detail::OwnedObj node_ref(c, call(c, [&] { return pdf_add_object(c, doc, node_dict); }));
  pdf_obj* parent = node_ref.get();
  pdf_obj* const* pages = pages_.data();
  call(c, [&] {
    for (int i = 0; i < count; ++i) {
      pdf_dict_put(c, pages[i], PDF_NAME(Parent), parent);
      pdf_array_push(c, kids_array, pages[i]);
    }
    pdf_dict_put(c, pdf_dict_get(c, pdf_trailer(c, doc), PDF_NAME(Root)), PDF_NAME(Pages), parent);
  });
  tree_changed_ = false;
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
  pages();  // ours, before any is added
  fz_context* c = ctx_->raw();
  pdf_document* dst = doc_;
  const std::vector<pdf_obj*>& from = source.pages();
  // The keys MuPDF's own page graft copies: the rest may point at other pages.
  static pdf_obj* const kCopied[] = {PDF_NAME(Contents), PDF_NAME(Resources), PDF_NAME(MediaBox),
                                     PDF_NAME(CropBox),  PDF_NAME(BleedBox),  PDF_NAME(TrimBox),
                                     PDF_NAME(ArtBox),   PDF_NAME(Rotate),    PDF_NAME(UserUnit)};
  // One graft map for the whole run, so objects the pages share are copied once.
  detail::OwnedGraftMap map(c, call(c, [&] { return pdf_new_graft_map(c, dst); }));
  pdf_graft_map* raw_map = map.get();
  pages_.reserve(pages_.size() + static_cast<std::size_t>(last - first + 1));
  for (int index = first; index <= last; ++index) {
    pdf_obj* page = from[static_cast<std::size_t>(index)];
    detail::OwnedObj copy(c, call(c, [&] { return pdf_new_dict(c, dst, 4); }));
    pdf_obj* copy_dict = copy.get();
    call(c, [&] {
      pdf_flatten_inheritable_page_items(c, page);
      pdf_dict_put(c, copy_dict, PDF_NAME(Type), PDF_NAME(Page));
      for (pdf_obj* key : kCopied) {
        pdf_obj* value = pdf_dict_get(c, page, key);
        if (value != nullptr) pdf_dict_put_drop(c, copy_dict, key, pdf_graft_mapped_object(c, raw_map, value));
      }
    });
    pages_.push_back(call(c, [&] { return pdf_add_object(c, dst, copy_dict); }));
    tree_changed_ = true;
  }
}

void Document::delete_pages(int first, int last) {
  check_page_range(first, last);
  const auto begin = pages_.begin() + first;
  const auto end = pages_.begin() + last + 1;
  for (auto page = begin; page != end; ++page) pdf_drop_obj(ctx_->raw(), *page);
  pages_.erase(begin, end);
  tree_changed_ = true;
}

void Document::keep_pages(const std::vector<int>& pages) {
  const int count = page_count();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i] < 0 || pages[i] >= count || (i > 0 && pages[i] <= pages[i - 1])) {
      throw std::invalid_argument("pages to keep must be ascending page indices of the document");
    }
  }
  std::vector<pdf_obj*> kept;
  kept.reserve(pages.size());
  std::size_t next = 0;
  for (int index = 0; index < count; ++index) {
    pdf_obj* page = pages_[static_cast<std::size_t>(index)];
    if (next < pages.size() && pages[next] == index) {
      kept.push_back(page);
      ++next;
    } else {
      pdf_drop_obj(ctx_->raw(), page);
    }
  }
  pages_ = std::move(kept);
  tree_changed_ = true;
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
  pages();  // ours, before this one is added
  pages_.reserve(pages_.size() + 1);
  pages_.push_back(call(c, [&] { return pdf_add_page(c, doc, letter, 0, resources_dict, contents_buffer); }));
  tree_changed_ = true;
}

void Document::save(const std::filesystem::path& path) {
  fz_context* c = ctx_->raw();
  const std::string name = path.string();
  const bool tree_rewritten = tree_changed_;
  write_page_tree();
  // A rewritten page tree leaves the old nodes unreferenced: collect them so
  // they are not carried into the file.
  pdf_write_options options = pdf_default_write_options;
  if (tree_rewritten) options.do_garbage = 1;
  call(c, [&] { pdf_save_document(c, doc_, name.c_str(), &options); });
}

void Document::save_compacted(const std::filesystem::path& path) { save_collected(path, false); }

void Document::save_cleaned(const std::filesystem::path& path) { save_collected(path, true); }

void Document::save_collected(const std::filesystem::path& path, bool clean) {
  fz_context* c = ctx_->raw();
  const std::string name = path.string();
  write_page_tree();
  pdf_write_options options = pdf_default_write_options;
  options.do_garbage = 4;  // collect, renumber, merge duplicate objects and streams
  options.do_compress = 1;
  if (clean) {
    options.do_compress_images = 1;
    options.do_compress_fonts = 1;
    options.do_clean = 1;
  }
  call(c, [&] { pdf_save_document(c, doc_, name.c_str(), &options); });
}

std::string Document::page_text(int index) const {
  check_page_range(index, index);
  write_page_tree();  // MuPDF finds the page through the tree
  fz_context* c = ctx_->raw();
  fz_document* doc = &doc_->super;
  detail::OwnedBuffer text(c, call(c, [&] { return fz_new_buffer_from_page_number(c, doc, index, nullptr); }));
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(c, text.get(), &data);
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace bexlo::pdf
