/*
 * Turns a page of an open PDF into plain values, in two independent passes through MuPDF. The text
 * pass loads the page, has MuPDF build its structured text, then walks blocks, lines and
 * characters and copies them into the result, encoding image blocks to JPEG or PNG bytes on the
 * way. The line pass replays the page into a small custom device whose path hooks record thin
 * shapes. MuPDF objects sit in owning wrappers, and loading, decoding and running go through call.
 * The results are copies, so they outlive the page.
 */
#include "pdf/stext.h"

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "pdf/mupdf_call.h"

namespace bexlo::pdf {
namespace {

using detail::call;
using OwnedStext = detail::Owned<fz_stext_page, fz_drop_stext_page>;
using OwnedPage = detail::Owned<fz_page, fz_drop_page>;

using OwnedDevice = detail::Owned<fz_device, fz_drop_device>;
using OwnedPixmap = detail::Owned<fz_pixmap, fz_drop_pixmap>;

Box to_box(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }

// A device that only notes where thin lines are drawn.
struct RuleDevice {
  // Must stay the first member: MuPDF holds a pointer to this field, and note_rule casts that
  // pointer back to the whole struct.
  fz_device super;
  // Borrowed from read_page_rules, whose vector lives longer than the device.
  std::vector<Box>* rules;
};

// Keeps the bounds of a path when one side is at most 2.5 and the other more than 4. A bar of 200
// by 0.5 passes by its height and one of 1 by 30 by its width, while a dot of 2 by 2 fails both
// tests. The bounds span the whole path, so a box outline of 200 by 100 drawn as one path is not
// noted.
void note_rule(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm) {
  const fz_rect r = fz_bound_path(ctx, path, stroke, ctm);
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  if ((w <= 2.5f && h > 4) || (h <= 2.5f && w > 4)) {
    // A C++ exception must not unwind through MuPDF's C frames, so it ends here.
    try {
      reinterpret_cast<RuleDevice*>(dev)->rules->push_back(to_box(r));
    } catch (...) {
      // Out of memory inside MuPDF's call: the rule is lost, nothing else.
    }
  }
}

void fill_rule(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*, const float*,
               float, fz_color_params) {
  // A null stroke makes the bounds those of the filled area, with no line width added.
  note_rule(ctx, dev, path, nullptr, ctm);
}

void stroke_rule(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke, fz_matrix ctm,
                 fz_colorspace*, const float*, float, fz_color_params) {
  note_rule(ctx, dev, path, stroke, ctm);
}

std::string buffer_bytes(fz_context* c, fz_buffer* buffer) {
  unsigned char* data = nullptr;
  const std::size_t size = fz_buffer_storage(c, buffer, &data);
  // The explicit size keeps zero bytes inside the image data.
  return std::string(reinterpret_cast<const char*>(data), size);
}

Picture encode_picture(fz_context* c, fz_image* image) {
  Picture picture;
  picture.pixel_width = image->w;
  picture.pixel_height = image->h;
  // A plain JPEG (no mask, no decode array) can go into the document as it is.
  fz_compressed_buffer* compressed = fz_compressed_image_buffer(c, image);
  // At most three colour components pass, so a CMYK JPEG, which has four, is encoded as PNG
  // further down.
  if (compressed != nullptr && compressed->params.type == FZ_IMAGE_JPEG && image->mask == nullptr &&
      !image->use_decode && image->n <= 3 && compressed->buffer != nullptr) {
    picture.data = buffer_bytes(c, compressed->buffer);
    picture.extension = "jpg";
    return picture;
  }
  if (image->mask != nullptr) {
    // A soft mask (a logo's transparent background) is not part of the
    // image's own pixels: join the two into one PNG with an alpha channel.
    OwnedPixmap color(c, call(c, [&] { return fz_get_unscaled_pixmap_from_image(c, image); }));
    fz_pixmap* raw_color = color.get();
    fz_colorspace* space = fz_pixmap_colorspace(c, raw_color);
    const bool plain = space != nullptr && (fz_colorspace_is_rgb(c, space) || fz_colorspace_is_gray(c, space)) &&
                       fz_pixmap_alpha(c, raw_color) == 0;
    // fz_keep_pixmap takes a second reference, because color and rgb each drop one when they go
    // out of scope.
    OwnedPixmap rgb(c, plain ? fz_keep_pixmap(c, raw_color) : call(c, [&] {
                      return fz_convert_pixmap(c, raw_color, fz_device_rgb(c), nullptr, nullptr,
                                               fz_default_color_params, 0);
                    }));
    OwnedPixmap mask(c, call(c, [&] { return fz_get_unscaled_pixmap_from_image(c, image->mask); }));
    fz_pixmap* raw_rgb = rgb.get();
    fz_pixmap* raw_mask = mask.get();
    // Joining pairs the pixels one to one, so the sizes must match: a 400 by 300 picture with a
    // 200 by 150 mask goes on to the PNG step after this block.
    if (fz_pixmap_width(c, raw_mask) == fz_pixmap_width(c, raw_rgb) &&
        fz_pixmap_height(c, raw_mask) == fz_pixmap_height(c, raw_rgb) && fz_pixmap_components(c, raw_mask) == 1 &&
        fz_pixmap_alpha(c, raw_rgb) == 0) {
      OwnedPixmap joined(c, call(c, [&] { return fz_new_pixmap_from_color_and_mask(c, raw_rgb, raw_mask); }));
      fz_pixmap* raw_joined = joined.get();
      detail::OwnedBuffer png(
          c, call(c, [&] { return fz_new_buffer_from_pixmap_as_png(c, raw_joined, fz_default_color_params); }));
      picture.data = buffer_bytes(c, png.get());
      picture.extension = "png";
      return picture;
    }
  }
  detail::OwnedBuffer png(c,
                          call(c, [&] { return fz_new_buffer_from_image_as_png(c, image, fz_default_color_params); }));
  picture.data = buffer_bytes(c, png.get());
  picture.extension = "png";
  return picture;
}

// The page at index, or std::out_of_range naming the document's page count.
OwnedPage load_page(const Document& document, int index) {
  const int count = document.page_count();
  if (index < 0 || index >= count) {
    throw std::out_of_range("page " + std::to_string(index) + " outside a document of " + std::to_string(count) +
                            " pages");
  }
  fz_context* c = document.context().raw();
  fz_document* doc = &document.raw()->super;
  return OwnedPage(c, call(c, [&] { return fz_load_page(c, doc, index); }));
}

}  // namespace

PageText read_page_text(const Document& document, int index) {
  fz_context* c = document.context().raw();
  PageText page;
  OwnedPage loaded = load_page(document, index);
  fz_page* raw_page = loaded.get();
  const fz_rect bounds = call(c, [&] { return fz_bound_page(c, raw_page); });
  page.width = bounds.x1 - bounds.x0;
  page.height = bounds.y1 - bounds.y0;

  fz_stext_options options{};
  options.flags = FZ_STEXT_PRESERVE_IMAGES | FZ_STEXT_MEDIABOX_CLIP;
  OwnedStext text(c, call(c, [&] { return fz_new_stext_page_from_page(c, raw_page, &options); }));

  std::unordered_map<fz_font*, int> font_index;
  // Returns the font's place in page.fonts, adding a face the first time a pointer is seen.
  // Characters without a font share one entry with an empty name and no flags set.
  auto font_of = [&](fz_font* font) {
    auto found = font_index.find(font);
    if (found != font_index.end()) return found->second;
    FontFace face;
    if (font != nullptr) {
      face.name = fz_font_name(c, font);
      face.bold = fz_font_is_bold(c, font) != 0;
      face.italic = fz_font_is_italic(c, font) != 0;
      face.monospaced = fz_font_is_monospaced(c, font) != 0;
      face.serif = fz_font_is_serif(c, font) != 0;
    }
    page.fonts.push_back(std::move(face));
    const int id = static_cast<int>(page.fonts.size()) - 1;
    font_index.emplace(font, id);
    return id;
  };

  for (fz_stext_block* block = text.get()->first_block; block != nullptr; block = block->next) {
    TextBlock out;
    out.box = to_box(block->bbox);
    if (block->type == FZ_STEXT_BLOCK_IMAGE) {
      if (block->u.i.image == nullptr) continue;
      out.kind = TextBlock::Kind::Picture;
      try {
        out.picture = encode_picture(c, block->u.i.image);
      } catch (const PdfError& e) {
        // One picture MuPDF cannot decode costs that picture, not the page.
        log::warn("a picture on page {} left out: {}", index + 1, e.what());
        continue;
      }
      page.blocks.push_back(std::move(out));
      continue;
    }
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line != nullptr; line = line->next) {
      TextLine out_line;
      out_line.box = to_box(line->bbox);
      // The x part of the direction is the cosine of the line's angle, so 0.99 allows a tilt of
      // about 8 degrees.
      out_line.horizontal = line->wmode == 0 && line->dir.x > 0.99f;
      for (fz_stext_char* ch = line->first_char; ch != nullptr; ch = ch->next) {
        Glyph glyph;
        glyph.code = static_cast<char32_t>(ch->c);
        glyph.box = to_box(fz_rect_from_quad(ch->quad));
        glyph.baseline = ch->origin.y;
        glyph.size = ch->size;
        // Drops the top byte: 0xFF112233 becomes 0x112233.
        glyph.rgb = static_cast<std::uint32_t>(ch->color) & 0xFFFFFFu;
        glyph.font = font_of(ch->font);
        out_line.glyphs.push_back(glyph);
      }
      // Lines without characters, and below them text blocks without lines, are not passed on.
      if (!out_line.glyphs.empty()) out.lines.push_back(std::move(out_line));
    }
    if (!out.lines.empty()) page.blocks.push_back(std::move(out));
  }
  return page;
}

std::vector<Box> read_page_rules(const Document& document, int index) {
  fz_context* c = document.context().raw();
  OwnedPage loaded = load_page(document, index);
  fz_page* raw_page = loaded.get();
  std::vector<Box> rules;
  // MuPDF allocates the larger struct zeroed, so the hooks not set below stay null and other
  // drawing is ignored.
  OwnedDevice device(c, call(c, [&] { return fz_new_device_of_size(c, sizeof(RuleDevice)); }));
  auto* rule_device = reinterpret_cast<RuleDevice*>(device.get());
  rule_device->rules = &rules;
  rule_device->super.fill_path = fill_rule;
  rule_device->super.stroke_path = stroke_rule;
  fz_device* raw_device = device.get();
  // Closing belongs after a complete run; if the run fails, call leaves this block early and the
  // owner still drops the device.
  call(c, [&] {
    fz_run_page(c, raw_page, raw_device, fz_identity, nullptr);
    fz_close_device(c, raw_device);
  });
  return rules;
}

}  // namespace bexlo::pdf
