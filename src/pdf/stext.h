#pragma once
// MuPDF's structured text of a page as plain C++ values: text blocks with
// their lines and characters (font, size, colour, position) and picture
// blocks with their encoded image, in the order MuPDF found them. Layout
// code works on these values and never sees MuPDF.
#include <cstdint>
#include <string>
#include <vector>

#include "pdf/document.h"

namespace bexlo::pdf {

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

struct Glyph {
  char32_t code = 0;
  Box box;                // from the glyph's quad
  float baseline = 0;     // y of its origin
  float size = 0;         // font size in points
  std::uint32_t rgb = 0;  // 0xRRGGBB
  int font = 0;           // index into PageText::fonts
};

struct FontFace {
  std::string name;  // as the PDF names it, subset prefix included
  bool bold = false;
  bool italic = false;
  bool monospaced = false;
  bool serif = false;
};

struct TextLine {
  Box box;
  bool horizontal = true;  // left to right on a level baseline
  std::vector<Glyph> glyphs;
};

struct Picture {
  std::string data;       // encoded image bytes
  std::string extension;  // "png" or "jpg": how `data` is encoded
  int pixel_width = 0;
  int pixel_height = 0;
};

struct TextBlock {
  enum class Kind { Text, Picture };
  Kind kind = Kind::Text;
  Box box;
  std::vector<TextLine> lines;  // Text
  Picture picture;              // Picture
};

struct PageText {
  float width = 0;  // page size in points
  float height = 0;
  std::vector<TextBlock> blocks;
  std::vector<FontFace> fonts;
};

// Reads one page (0-based). Pictures are kept, each encoded once: JPEG data
// passes through unchanged, anything else becomes PNG. Throws PdfError, or
// std::out_of_range for a page outside the document.
PageText read_page_text(const Document& document, int index);

// Thin lines drawn on a page (stroked or filled, at most 2.5 pt across),
// table rules among them. A second pass over the page, for callers that
// found something that may be a table.
std::vector<Box> read_page_rules(const Document& document, int index);

}  // namespace bexlo::pdf
