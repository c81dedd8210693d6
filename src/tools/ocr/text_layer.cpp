/*
 * Builds searchable PDFs by laying invisible text over a picture or over the pages of an existing
 * PDF. For a picture, write_picture_pdf makes a one-page document from the image and its lines.
 * For a PDF, ScannedPdf renders a page to grey pixels, remembers the matrix from those pixels back
 * to PDF user space, and add_text_layer uses it to place the words, so each layer must follow the
 * rendering of the same page. Both ways share invisible_text for the drawing operators and
 * add_text_font for the font. Saving comes last.
 */
#include "tools/ocr/text_layer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "pdf/context.h"
#include "pdf/document.h"
#include "pdf/mupdf_call.h"
#include "unicode/unicode.h"
#include "core/files.h"

namespace bexlo::tools::ocr {
namespace {

namespace fs = std::filesystem;
using pdf::detail::call;
using pdf::detail::Owned;
using pdf::detail::OwnedBuffer;
using pdf::detail::OwnedObj;
using OwnedImage = Owned<fz_image, fz_drop_image>;
using OwnedPixmap = Owned<fz_pixmap, fz_drop_pixmap>;
using OwnedPdf = Owned<pdf_document, pdf_drop_document>;

// Owned wants a drop function that takes the exact pointer type, while MuPDF drops a pdf_page
// through its embedded fz_page, hence this adapter.
void drop_pdf_page(fz_context* ctx, pdf_page* page) { fz_drop_page(ctx, &page->super); }
using OwnedPage = Owned<pdf_page, drop_pdf_page>;

// Every glyph of the text layer is 500 units wide; a word's text matrix
// stretches its glyphs to the word's box.
constexpr double kGlyphWidth = 0.5;
// Written as FontName in the descriptor and as BaseFont in both font dictionaries; the three have
// to agree.
constexpr const char* kFontName = "GlyphLessFont";


// Matrices act on row vectors, as in PDF and MuPDF, so the order matters: invisible_text passes
// the glyph-to-pixel matrix first and the pixel-to-user matrix second.
Affine concat(const Affine& m, const Affine& n) {  // m first, then n
  return {m.a * n.a + m.b * n.c,       m.a * n.b + m.b * n.d,       m.c * n.a + m.d * n.c,
          m.c * n.b + m.d * n.d,       m.e * n.a + m.f * n.c + n.e, m.e * n.b + m.f * n.d + n.f};
}

// Appends a content stream operand and the space that separates it from the next. Trailing zeros
// are cut, so 12.5 gives "12.5000" and then "12.5". PDF numbers have no exponent form, which is
// why the format is fixed point.
void number(std::string& out, double value) {
  char text[32];
  const double shown = std::abs(value) < 1e-6 ? 0.0 : value;
  std::snprintf(text, sizeof text, "%.4f", shown);
  // The decimal point stops the loop, so zeros of the whole part survive: "100.0000" becomes
  // "100." and then "100".
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  // A small negative value above the threshold still rounds to nothing: -0.00001 prints as
  // "-0.0000" and is cut to "-0".
  if (s == "-0") s = "0";
  out += s;
  out += ' ';
}

// A file that cannot be read gives an empty string rather than an error. plain_png then finds no
// signature, and FontParts leaves the font without an embedded program.
std::string read_bytes(const fs::path& path) { return files::try_read_file(path).value_or(""); }

// Plain MuPDF calls; run inside call().
fz_buffer* deflated(fz_context* ctx, const unsigned char* data, std::size_t size) {
  // Allocated before fz_try: if this throws there is nothing to free yet. The bound is the
  // worst-case deflated size, so the output fits in one pass.
  fz_buffer* buffer = fz_new_buffer(ctx, fz_deflate_bound(ctx, size));
  fz_try(ctx) {
    // Goes in as the room available and comes back as the bytes written; the buffer's len has to
    // be set from it by hand.
    std::size_t length = buffer->cap;
    fz_deflate(ctx, buffer->data, &length, data, size, FZ_DEFLATE_DEFAULT);
    buffer->len = length;
  }
  fz_catch(ctx) {
    fz_drop_buffer(ctx, buffer);
    fz_rethrow(ctx);
  }
  return buffer;
}

// A new deflated stream object holding `data`; `extra` may add entries.
pdf_obj* add_deflated_stream(fz_context* ctx, pdf_document* doc, const std::string& data, pdf_obj* dict) {
  // The caller keeps its own reference to `dict` and owns the returned reference, which the
  // callers here hand on with a _drop call.
  fz_buffer* buffer = deflated(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  pdf_obj* ref = nullptr;
  fz_try(ctx) {
    pdf_dict_put(ctx, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    // The final 1 tells MuPDF that the bytes are already compressed, in agreement with the Filter
    // entry set above.
    ref = pdf_add_stream(ctx, doc, buffer, dict, 1);
  }
  fz_always(ctx) { fz_drop_buffer(ctx, buffer); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return ref;
}

// Builds the ToUnicode map that lets a viewer turn the layer's codes back into text for search and
// copy. Each entry covers the 256 codes that share a high byte, for example <0100> <01FF> <0100>,
// because a bfrange may vary in its last byte alone.
std::string to_unicode_cmap() {
  // Character codes are UTF-16 code units; each maps to itself.
  std::string ranges;
  int in_block = 0;
  std::string blocks;
  // The entry count has to stand before the entries, so they are gathered in `ranges` and moved to
  // `blocks` once their number is known.
  auto flush = [&] {
    if (in_block == 0) return;
    blocks += std::to_string(in_block) + " beginbfrange\n" + ranges + "endbfrange\n";
    ranges.clear();
    in_block = 0;
  };
  for (int high = 0; high < 256; ++high) {
    if (high >= 0xD8 && high <= 0xDF) continue;  // surrogates are no characters
    char line[40];
    std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", high, high, high);
    ranges += line;
    // A CMap block may hold at most 100 entries. The 256 high bytes less 8 for surrogates leave
    // 248 entries, written as blocks of 100, 100 and 48.
    if (++in_block == 100) flush();
  }
  flush();
  return "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
         "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
         "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n" +
         blocks + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

// The text layer's font: a composite font whose codes are UTF-16 code units
// (so the ToUnicode map is the identity) and whose every code shows glyph 1
// of the glyph-less font program.
struct FontParts {
  std::string program;  // may be empty
  // Two bytes, high byte first, for each of the 65536 codes. The constructor sets each second byte
  // to 1, so each pair reads 00 01, which is glyph 1.
  std::string gid_map = std::string(65536 * 2, '\0');
  std::string cmap = to_unicode_cmap();
  explicit FontParts(std::string font_program) : program(std::move(font_program)) {
    for (std::size_t i = 1; i < gid_map.size(); i += 2) gid_map[i] = '\1';
  }
};

// Plain MuPDF calls only: the C++ strings are made beforehand.
pdf_obj* add_text_font(fz_context* ctx, pdf_document* doc, const FontParts& parts) {
  // MuPDF reports errors with longjmp, which skips C++ destructors. These are references, so
  // nothing in this function owns C++ memory that a jump could leak.
  const std::string& program = parts.program;
  const std::string& gid_map = parts.gid_map;
  const std::string& cmap = parts.cmap;
  pdf_obj* font = nullptr;
  // The catch block reads `font` after a possible longjmp; without fz_var its value there could be
  // stale.
  fz_var(font);
  pdf_obj* descriptor = pdf_add_new_dict(ctx, doc, 10);
  fz_try(ctx) {
    pdf_dict_put(ctx, descriptor, PDF_NAME(Type), PDF_NAME(FontDescriptor));
    pdf_dict_put_name(ctx, descriptor, PDF_NAME(FontName), kFontName);
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(Flags), 5);
    // The box is as wide as the default width DW (0.5 em, or 500 units) and as high as Ascent,
    // with nothing below the baseline. Keep these in step with kGlyphWidth.
    pdf_dict_put_rect(ctx, descriptor, PDF_NAME(FontBBox), fz_make_rect(0, 0, 500, 1000));
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(ItalicAngle), 0);
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(Ascent), 1000);
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(Descent), 0);
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(CapHeight), 1000);
    pdf_dict_put_int(ctx, descriptor, PDF_NAME(StemV), 80);
    if (!program.empty()) {
      pdf_obj* dict = pdf_new_dict(ctx, doc, 3);
      fz_try(ctx) {
        // Length1 is the size of the font program before compression, not the length of the stored
        // stream.
        pdf_dict_put_int(ctx, dict, PDF_NAME(Length1), static_cast<int64_t>(program.size()));
        pdf_dict_put_drop(ctx, descriptor, PDF_NAME(FontFile2), add_deflated_stream(ctx, doc, program, dict));
      }
      fz_always(ctx) { pdf_drop_obj(ctx, dict); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    }

    // The font is built from the inside out: descriptor, then descendant CID font, then the Type0
    // font that pages refer to. The document and the referring dictionaries hold their own
    // references, so the local ones are dropped on success and on failure alike.
    pdf_obj* cid_font = pdf_add_new_dict(ctx, doc, 8);
    fz_try(ctx) {
      pdf_dict_put(ctx, cid_font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, cid_font, PDF_NAME(Subtype), PDF_NAME(CIDFontType2));
      pdf_dict_put_name(ctx, cid_font, PDF_NAME(BaseFont), kFontName);
      pdf_obj* info = pdf_dict_put_dict(ctx, cid_font, PDF_NAME(CIDSystemInfo), 3);
      pdf_dict_put_string(ctx, info, PDF_NAME(Registry), "Adobe", 5);
      pdf_dict_put_string(ctx, info, PDF_NAME(Ordering), "Identity", 8);
      pdf_dict_put_int(ctx, info, PDF_NAME(Supplement), 0);
      pdf_dict_put(ctx, cid_font, PDF_NAME(FontDescriptor), descriptor);
      // No width array is written, so this default applies to every code. invisible_text divides
      // by the same kGlyphWidth, and the two must match for words to fill their boxes.
      pdf_dict_put_int(ctx, cid_font, PDF_NAME(DW), static_cast<int64_t>(kGlyphWidth * 1000));
      pdf_obj* dict = pdf_new_dict(ctx, doc, 2);
      fz_try(ctx) { pdf_dict_put_drop(ctx, cid_font, PDF_NAME(CIDToGIDMap), add_deflated_stream(ctx, doc, gid_map, dict)); }
      fz_always(ctx) { pdf_drop_obj(ctx, dict); }
      fz_catch(ctx) { fz_rethrow(ctx); }

      font = pdf_add_new_dict(ctx, doc, 6);
      pdf_dict_put(ctx, font, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, font, PDF_NAME(Subtype), PDF_NAME(Type0));
      pdf_dict_put_name(ctx, font, PDF_NAME(BaseFont), kFontName);
      // Identity-H reads the string two bytes at a time and uses each pair as the CID, which is
      // why invisible_text writes four hex digits per character.
      pdf_dict_put(ctx, font, PDF_NAME(Encoding), PDF_NAME(Identity_H));
      pdf_obj* descendants = pdf_dict_put_array(ctx, font, PDF_NAME(DescendantFonts), 1);
      pdf_array_push(ctx, descendants, cid_font);
      pdf_obj* cmap_dict = pdf_new_dict(ctx, doc, 2);
      fz_try(ctx) { pdf_dict_put_drop(ctx, font, PDF_NAME(ToUnicode), add_deflated_stream(ctx, doc, cmap, cmap_dict)); }
      fz_always(ctx) { pdf_drop_obj(ctx, cmap_dict); }
      fz_catch(ctx) { fz_rethrow(ctx); }
    }
    fz_always(ctx) { pdf_drop_obj(ctx, cid_font); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  }
  fz_always(ctx) { pdf_drop_obj(ctx, descriptor); }
  fz_catch(ctx) {
    pdf_drop_obj(ctx, font);
    fz_rethrow(ctx);
  }
  return font;
}

Affine from(fz_matrix m) { return {m.a, m.b, m.c, m.d, m.e, m.f}; }

// A picture's pixels as a MuPDF image: grey stays grey, BGR becomes RGB.
fz_image* image_from_pixels(fz_context* ctx, const cv::Mat& decoded) {
  // Expects 8-bit samples: one channel is taken as grey, anything else as three bytes per pixel in
  // BGR order.
  const bool grey = decoded.channels() == 1;
  const int w = decoded.cols;
  const int h = decoded.rows;
  const unsigned char* rows = decoded.data;
  const std::size_t step = decoded.step;
  fz_pixmap* pixmap = fz_new_pixmap(ctx, grey ? fz_device_gray(ctx) : fz_device_rgb(ctx), w, h, nullptr, 0);
  fz_image* image = nullptr;
  fz_try(ctx) {
    for (int y = 0; y < h; ++y) {
      // Rows are addressed through each side's own stride, since both the Mat and the pixmap may
      // pad their rows.
      const unsigned char* from = rows + static_cast<std::size_t>(y) * step;
      unsigned char* to = pixmap->samples + static_cast<std::size_t>(y) * static_cast<std::size_t>(pixmap->stride);
      if (grey) {
        std::copy(from, from + w, to);
      } else {
        for (int x = 0; x < w; ++x) {
          to[3 * x] = from[3 * x + 2];
          to[3 * x + 1] = from[3 * x + 1];
          to[3 * x + 2] = from[3 * x];
        }
      }
    }
    image = fz_new_image_from_pixmap(ctx, pixmap, nullptr);
  }
  // The image holds its own reference to the pixmap, so the local one goes in either case.
  fz_always(ctx) { fz_drop_pixmap(ctx, pixmap); }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return image;
}

// A PNG that PDF can show from its own compressed rows: 8-bit grey or RGB,
// not interlaced, without transparency, colour profile or orientation. Its
// IDAT data is then a Flate stream with PNG predictors, as PDF reads them, so
// the picture is stored as it is, without decoding or compressing it again.
struct PlainPng {
  int width = 0;
  int height = 0;
  // Samples per pixel: 1 for grey, 3 for RGB.
  int colours = 0;
  std::string rows;  // the IDAT chunks' data, joined
};

// Walks the chunks of a PNG and returns its joined image data, or nothing when the file is no PNG,
// is cut short inside a chunk or uses a feature that rules out direct storage. The caller then
// falls back to other ways of embedding.
std::optional<PlainPng> plain_png(const std::string& file) {
  static const std::string signature = "\x89PNG\r\n\x1a\n";
  if (file.compare(0, signature.size(), signature) != 0) return std::nullopt;
  // Reads a big-endian 32-bit number. The step through unsigned char keeps bytes of 0x80 and above
  // from being sign-extended into the higher bits.
  auto word = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(file[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(file[at + 3]));
  };
  PlainPng png;
  bool header = false;
  // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each. The header chunk
  // at offset 8 with 13 data bytes has its data at 16, and the next chunk starts at 16 + 13 + 4 =
  // 33.
  for (std::size_t at = signature.size(); at + 12 <= file.size();) {
    const std::uint32_t length = word(at);
    // The loop condition guarantees that this subtraction cannot wrap, so a huge length is caught
    // here before any data is touched.
    if (length > file.size() - at - 12) return std::nullopt;
    const std::string type = file.substr(at + 4, 4);
    const std::size_t data = at + 8;
    if (type == "IHDR") {
      if (length != 13) return std::nullopt;
      png.width = static_cast<int>(word(data));
      png.height = static_cast<int>(word(data + 4));
      const int depth = static_cast<unsigned char>(file[data + 8]);
      const int colour_type = static_cast<unsigned char>(file[data + 9]);
      const int interlace = static_cast<unsigned char>(file[data + 12]);
      if (depth != 8 || (colour_type != 0 && colour_type != 2) || interlace != 0) return std::nullopt;
      png.colours = colour_type == 0 ? 1 : 3;
      header = true;
    } else if (type == "IDAT") {
      if (!header) return std::nullopt;
      // One zlib stream may be split at any byte across several IDAT chunks, so they must be
      // joined in file order without separators.
      png.rows.append(file, data, length);
    } else if (type == "tRNS" || type == "iCCP" || type == "eXIf") {
      return std::nullopt;
    } else if (type == "IEND") {
      break;
    }
    at = data + length + 4;
  }
  // A width or height too large for int has turned negative in the cast and is refused here too.
  if (!header || png.rows.empty() || png.width < 1 || png.height < 1) return std::nullopt;
  return png;
}

// Stores the rows untouched; the caller owns the returned reference.
pdf_obj* add_png_image(fz_context* ctx, pdf_document* doc, const PlainPng& png) {
  pdf_obj* dict = pdf_new_dict(ctx, doc, 8);
  fz_buffer* rows = nullptr;
  pdf_obj* ref = nullptr;
  fz_var(rows);
  fz_try(ctx) {
    pdf_dict_put(ctx, dict, PDF_NAME(Type), PDF_NAME(XObject));
    pdf_dict_put(ctx, dict, PDF_NAME(Subtype), PDF_NAME(Image));
    pdf_dict_put_int(ctx, dict, PDF_NAME(Width), png.width);
    pdf_dict_put_int(ctx, dict, PDF_NAME(Height), png.height);
    pdf_dict_put(ctx, dict, PDF_NAME(ColorSpace), png.colours == 1 ? PDF_NAME(DeviceGray) : PDF_NAME(DeviceRGB));
    pdf_dict_put_int(ctx, dict, PDF_NAME(BitsPerComponent), 8);
    pdf_dict_put(ctx, dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    // Without these parameters a reader would take the PNG filter bytes for pixels. Colors,
    // BitsPerComponent and Columns give the row length: a 100 pixel wide RGB row is one filter
    // byte and 300 bytes of samples.
    pdf_obj* parms = pdf_dict_put_dict(ctx, dict, PDF_NAME(DecodeParms), 4);
    pdf_dict_put_int(ctx, parms, PDF_NAME(Predictor), 15);
    pdf_dict_put_int(ctx, parms, PDF_NAME(Colors), png.colours);
    pdf_dict_put_int(ctx, parms, PDF_NAME(BitsPerComponent), 8);
    pdf_dict_put_int(ctx, parms, PDF_NAME(Columns), png.width);
    rows = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(png.rows.data()), png.rows.size());
    ref = pdf_add_stream(ctx, doc, rows, dict, 1);
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, rows);
    pdf_drop_obj(ctx, dict);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return ref;
}

// Writes the whole document anew. The path string is made outside call() so that no C++ object is
// created where MuPDF may jump out.
void save_full(fz_context* ctx, pdf_document* doc, const fs::path& output) {
  const std::string name = output.string();
  call(ctx, [&] {
    pdf_write_options options = pdf_default_write_options;
    options.do_compress_images = 1;
    options.do_compress_fonts = 1;
    pdf_save_document(ctx, doc, name.c_str(), &options);
  });
}

}  // namespace

// Lines and words are in picture pixels with y growing downwards; `to_user` takes them to PDF
// space. Text mode 3 neither fills nor strokes, so the words can be selected but not seen. The
// font size is 1 because each word's matrix carries its whole scale.
std::string invisible_text(const std::vector<TextLine>& lines, const Affine& to_user, const std::string& font) {
  std::string out = "BT\n3 Tr\n/" + font + " 1 Tf\n";
  for (const TextLine& line : lines) {
    const double size = line.height > 0 ? line.height : 1.0;
    for (std::size_t i = 0; i < line.words.size(); ++i) {
      const Word& word = line.words[i];
      std::u32string chars;
      for (char32_t c : unicode::decode(word.text)) {
        // Codes are two bytes wide, so characters past U+FFFF are dropped, as are control
        // characters, lone surrogates and the two noncharacters. A word left with nothing is
        // skipped.
        if (c >= 0x20 && c < 0x10000 && (c < 0xD800 || c > 0xDFFF) && c != 0xFFFE && c != 0xFFFF) chars += c;
      }
      if (chars.empty()) continue;
      // A word that a word follows carries the space between them, so text
      // extraction sees the gap as a space and the line as one run.
      double span = word.right - word.left;
      // With left 100, right 300 and the next word at 320, "abcd" becomes five characters over 220
      // pixels. An overlapping or earlier next word adds no space.
      if (i + 1 < line.words.size() && line.words[i + 1].left > word.right) {
        span = line.words[i + 1].left - word.left;
        chars += U' ';
      }
      // Written as a negation so that a NaN span is skipped as well as an empty or reversed one.
      if (!(span > 0)) continue;
      // Four characters over 200 pixels give 200 / (0.5 * 4) = 100, so each glyph is 50 pixels
      // wide.
      const double stretch = span / (kGlyphWidth * static_cast<double>(chars.size()));
      // The negative height turns the glyphs upright: they grow upwards from the baseline, while
      // pixel rows count downwards.
      const Affine placed = concat({stretch, 0, 0, -size, word.left, line.baseline}, to_user);
      for (double v : {placed.a, placed.b, placed.c, placed.d, placed.e, placed.f}) number(out, v);
      out += "Tm <";
      for (char32_t c : chars) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(c));
        out += hex;
      }
      out += "> Tj\n";
    }
  }
  out += "ET\n";
  return out;
}

// Picks the least altered form of the picture that still matches `decoded`, since the word boxes
// were measured on those pixels. `xres` and `yres` are pixels per inch and must be above zero. The
// context is declared first so that it outlives every MuPDF object here.
void write_picture_pdf(const fs::path& picture_file, const cv::Mat& decoded, double xres, double yres,
                       const std::vector<TextLine>& lines, const fs::path& font_file, const fs::path& output) {
  pdf::Context context;
  fz_context* ctx = context.raw();
  OwnedPdf doc(ctx, call(ctx, [&] { return pdf_create_document(ctx); }));
  pdf_document* d = doc.get();

  // The picture's own bytes where PDF can hold them; else MuPDF's reading of
  // the file (a JPEG stays as it is), or the decoded pixels when MuPDF cannot
  // read it or sees it in another orientation than OpenCV did.
  std::optional<PlainPng> png = plain_png(read_bytes(picture_file));
  // A size that differs from the decoded pixels would put the text layer out of place.
  if (png && (png->width != decoded.cols || png->height != decoded.rows)) png.reset();
  fz_image* file_image = nullptr;
  if (!png) {
    try {
      const std::string name = picture_file.string();
      file_image = call(ctx, [&] { return fz_new_image_from_file(ctx, name.c_str()); });
    } catch (const pdf::PdfError&) {
      file_image = nullptr;
    }
  }
  OwnedImage from_file(ctx, file_image);
  // Orientation 0 means unspecified and 1 means upright; higher values ask for a turn or
  // mirroring.
  const bool same = file_image != nullptr && file_image->w == decoded.cols && file_image->h == decoded.rows &&
                    call(ctx, [&] { return fz_image_orientation(ctx, file_image); }) <= 1;
  OwnedImage from_pixels(ctx, png || same ? nullptr : call(ctx, [&] { return image_from_pixels(ctx, decoded); }));
  fz_image* image = same ? file_image : from_pixels.get();
  const PlainPng* rows = png ? &*png : nullptr;

  // PDF units are 1/72 inch: 2480 pixels at 300 per inch make 595.2 points.
  const double width = decoded.cols * 72.0 / xres;
  const double height = decoded.rows * 72.0 / yres;
  std::string content = "q\n";
  // An image fills the unit square in PDF, so this matrix stretches it over the page. The
  // surrounding q and Q keep that scale away from the text that follows.
  for (double v : {width, 0.0, 0.0, height, 0.0, 0.0}) number(content, v);
  content += "cm\n/Im0 Do\nQ\n";
  // A picture without words needs no text layer, nor its font.
  const bool words = std::any_of(lines.begin(), lines.end(), [](const TextLine& l) { return !l.words.empty(); });
  // Pixel row 0 lands at the page's top, y = height, and the last row's lower edge at y = 0.
  if (words) content += invisible_text(lines, {72.0 / xres, 0, 0, -72.0 / yres, 0, height}, "F0");
  const FontParts font(words ? read_bytes(font_file) : std::string());

  OwnedObj resources(ctx, call(ctx, [&] { return pdf_new_dict(ctx, d, 2); }));
  pdf_obj* res = resources.get();
  call(ctx, [&] {
    pdf_obj* xobjects = pdf_dict_put_dict(ctx, res, PDF_NAME(XObject), 1);
    pdf_dict_puts_drop(ctx, xobjects, "Im0", rows != nullptr ? add_png_image(ctx, d, *rows) : pdf_add_image(ctx, d, image));
    if (words) {
      pdf_obj* fonts = pdf_dict_put_dict(ctx, res, PDF_NAME(Font), 1);
      pdf_dict_puts_drop(ctx, fonts, "F0", add_text_font(ctx, d, font));
    }
  });
  OwnedBuffer contents(ctx, call(ctx, [&] { return fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(content.data()), content.size()); }));
  fz_buffer* body = contents.get();
  OwnedObj page(ctx, call(ctx, [&] {
                  return pdf_add_page(ctx, d, fz_make_rect(0, 0, static_cast<float>(width), static_cast<float>(height)),
                                      0, res, body);
                }));
  pdf_obj* p = page.get();
  // pdf_add_page creates the page object but does not link it into the page tree; -1 appends it
  // there.
  call(ctx, [&] { pdf_insert_page(ctx, d, -1, p); });
  save_full(ctx, d, output);
}

// The state behind ScannedPdf. Member order matters: `doc` is opened with `context` and is
// destroyed before it, and the destructor body drops `font` while both still exist.
struct ScannedPdf::Impl {
  pdf::Context context;
  pdf::Document doc;
  fs::path input;
  int pages = 0;
  pdf_obj* font = nullptr;  // made once, when the first page needs it
  bool changed = false;
  Affine last_render;
  // No page has index -1, so add_text_layer refuses to run before the first rendering.
  int last_render_page = -1;

  explicit Impl(const fs::path& path) : doc(pdf::Document::open(path, context)), input(path) {
    pages = doc.page_count();
    if (pages == 0) throw pdf::PdfError(pdf::Document::kNoPages);
  }
  ~Impl() { pdf_drop_obj(context.raw(), font); }
};

ScannedPdf::ScannedPdf(const fs::path& input) : impl_(std::make_unique<Impl>(input)) {}
ScannedPdf::~ScannedPdf() = default;

int ScannedPdf::page_count() const { return impl_->pages; }

std::string ScannedPdf::page_text(int index) const { return impl_->doc.page_text(index); }

// Fills `grey` with the page and returns the resolution really used, which is below `dpi` when the
// page would exceed `max_pixels`. It also records the matrix that add_text_layer needs, replacing
// that of the page rendered before.
double ScannedPdf::render(int index, double dpi, double max_pixels, cv::Mat& grey) {
  fz_context* ctx = impl_->context.raw();
  pdf_document* d = impl_->doc.raw();
  OwnedPage page(ctx, call(ctx, [&] { return pdf_load_page(ctx, d, index); }));
  pdf_page* p = page.get();
  const fz_rect bounds = call(ctx, [&] { return fz_bound_page(ctx, &p->super); });
  const double w = bounds.x1 - bounds.x0;
  const double h = bounds.y1 - bounds.y0;
  if (!(w > 0) || !(h > 0)) throw pdf::PdfError("Page " + std::to_string(index + 1) + " has no area.");
  double scale = dpi / 72.0;
  const double pixels = w * h * scale * scale;
  // Area grows with the square of the scale, hence the root. A 612 by 792 point page at 300 dpi
  // has 8,415,000 pixels; with a limit of a quarter of that the scale is halved and 150 is
  // returned.
  if (pixels > max_pixels) scale *= std::sqrt(max_pixels / pixels);
  const auto s = static_cast<float>(scale);
  OwnedPixmap pixmap(ctx, call(ctx, [&] {
                       return fz_new_pixmap_from_page(ctx, &p->super, fz_scale(s, s), fz_device_gray(ctx), 0);
                     }));
  fz_pixmap* pix = pixmap.get();
  cv::Mat view(pix->h, pix->w, CV_8UC1, pix->samples, static_cast<std::size_t>(pix->stride));
  // `view` merely borrows the pixmap's samples, which are freed on return, so the pixels have to
  // be copied out.
  view.copyTo(grey);

  fz_matrix page_ctm;
  call(ctx, [&] { pdf_page_transform(ctx, p, nullptr, &page_ctm); });
  // Pixel -> device space -> MuPDF's page space -> PDF user space.
  const fz_matrix to_user = fz_concat(fz_concat(fz_translate(static_cast<float>(pix->x), static_cast<float>(pix->y)),
                                                fz_scale(1 / s, 1 / s)),
                                      fz_invert_matrix(page_ctm));
  impl_->last_render = from(to_user);
  impl_->last_render_page = index;
  return scale * 72.0;
}

// Adds the words to the page in memory; save() writes them out. Lines without words leave the
// document unmarked, so a file with no new text is later copied as it is.
void ScannedPdf::add_text_layer(int index, const std::vector<TextLine>& lines, const fs::path& font_file) {
  if (index != impl_->last_render_page) throw std::logic_error("a text layer needs the page's rendering");
  if (std::all_of(lines.begin(), lines.end(), [](const TextLine& l) { return l.words.empty(); })) return;
  fz_context* ctx = impl_->context.raw();
  pdf_document* d = impl_->doc.raw();
  // One font object serves all pages, so `font_file` is read for the first layer and ignored after
  // that.
  if (impl_->font == nullptr) {
    const FontParts parts(read_bytes(font_file));
    impl_->font = call(ctx, [&] { return add_text_font(ctx, d, parts); });
  }
  pdf_obj* font = impl_->font;
  pdf_obj* page = call(ctx, [&] { return pdf_lookup_page_obj(ctx, d, index); });

  // The page's own resources get the font (a copy of inherited ones first,
  // so no other page changes).
  pdf_obj* resources = call(ctx, [&] { return pdf_dict_get(ctx, page, PDF_NAME(Resources)); });
  if (resources == nullptr) {
    resources = call(ctx, [&] {
      pdf_obj* inherited = pdf_resolve_indirect(ctx, pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources)));
      pdf_obj* own = pdf_is_dict(ctx, inherited) ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, d, 1);
      pdf_dict_put_drop(ctx, page, PDF_NAME(Resources), own);
      return own;
    });
  }
  char candidate[32] = {};
  call(ctx, [&] {
    pdf_obj* fonts = pdf_dict_get(ctx, resources, PDF_NAME(Font));
    if (!pdf_is_dict(ctx, fonts)) fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 1);
    int n = 0;
    while (true) {
      std::snprintf(candidate, sizeof candidate, "OcrText%d", n++);
      pdf_obj* there = pdf_dict_gets(ctx, fonts, candidate);
      // Takes the first free name, or one that already stands for this font when pages share
      // resources. If the file has another font under OcrText0, the layer uses OcrText1.
      if (there == nullptr || pdf_objcmp(ctx, there, font) == 0) break;
    }
    pdf_dict_puts(ctx, fonts, candidate, font);
  });
  const std::string name = candidate;

  // The page's own drawing runs inside q/Q, so what it leaves in the
  // graphics state does not move the layer.
  const std::string layer = "\nQ\n" + invisible_text(lines, impl_->last_render, name);
  call(ctx, [&] {
    pdf_obj* old = pdf_dict_get(ctx, page, PDF_NAME(Contents));
    pdf_obj* contents = pdf_new_array(ctx, d, 4);
    fz_try(ctx) {
      pdf_obj* open = pdf_new_dict(ctx, d, 1);
      fz_try(ctx) { pdf_array_push_drop(ctx, contents, add_deflated_stream(ctx, d, "q\n", open)); }
      fz_always(ctx) { pdf_drop_obj(ctx, open); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      // Contents may be an array of streams, a single stream or absent. An array is copied entry
      // by entry, because Contents cannot hold nested arrays.
      if (pdf_is_array(ctx, old)) {
        const int count = pdf_array_len(ctx, old);
        for (int i = 0; i < count; ++i) pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
      } else if (old != nullptr) {
        pdf_array_push(ctx, contents, old);
      }
      pdf_obj* close = pdf_new_dict(ctx, d, 1);
      fz_try(ctx) { pdf_array_push_drop(ctx, contents, add_deflated_stream(ctx, d, layer, close)); }
      fz_always(ctx) { pdf_drop_obj(ctx, close); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      // The page is switched over last, so an error while building the streams leaves its old
      // Contents in place.
      pdf_dict_put(ctx, page, PDF_NAME(Contents), contents);
    }
    fz_always(ctx) { pdf_drop_obj(ctx, contents); }
    fz_catch(ctx) { fz_rethrow(ctx); }
  });
  impl_->changed = true;
}

// Three outcomes: a plain copy when nothing changed, a copy with the changes appended, or a full
// rewrite. `output` must not be the input file, since it is removed before the input is copied.
void ScannedPdf::save(const fs::path& output) {
  fz_context* ctx = impl_->context.raw();
  pdf_document* d = impl_->doc.raw();
  std::error_code ec;
  // copy_file refuses an existing target, so an earlier result has to go first. The error code is
  // ignored here; a file that stays makes the copy below throw.
  fs::remove(output, ec);
  // An incremental save appends the changes to a copy of the file, so every
  // page that already held text stays byte for byte.
  // A document MuPDF had to repair is written whole.
  const bool incremental = call(ctx, [&] { return pdf_can_be_saved_incrementally(ctx, d); }) != 0;
  if (impl_->changed && !incremental) {
    save_full(ctx, d, output);
    return;
  }
  // The incremental save writes just the changed objects, with offsets that count on the original
  // bytes before them. The input must therefore still be at its path, unchanged since it was
  // opened.
  fs::copy_file(impl_->input, output);
  if (!impl_->changed) return;
  const std::string name = output.string();
  call(ctx, [&] {
    pdf_write_options options = pdf_default_write_options;
    options.do_incremental = 1;
    pdf_save_document(ctx, d, name.c_str(), &options);
  });
}

}  // namespace bexlo::tools::ocr
