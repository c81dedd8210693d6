#pragma once
// The document the layout analysis rebuilds from a PDF and the DOCX writer
// writes: per PDF page one section, its paragraphs, tables and pictures in
// reading order. All lengths in points.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace bexlo::pdf_to_docx {

// The kind of a font, for readers that lack the font itself and pick a
// stand-in.
enum class FontKind { Serif, Sans, Mono };

struct Run {
  std::string text;  // UTF-8
  std::string font;  // family name, e.g. "Liberation Serif"
  float size = 11;
  bool bold = false;
  bool italic = false;
  std::uint32_t rgb = 0;  // 0xRRGGBB
  FontKind kind = FontKind::Serif;
  int position = 0;  // 1 raised (superscript), -1 lowered (subscript); `size` is then the line's size
};

enum class Align { Left, Center, Right, Justify };

struct Paragraph {
  std::vector<Run> runs;
  Align align = Align::Left;
  int heading = 0;  // 0 body text, 1 or 2 a heading level
  float space_before = 0;
  float indent_left = 0;
  float first_line = 0;  // first-line indent relative to indent_left (negative: hanging)
  float line_pitch = 0;  // baseline to baseline inside the paragraph, 0 when one line
  std::string text() const;
};

struct Picture {
  std::string data;       // encoded bytes
  std::string extension;  // "png" or "jpg"
  float width = 0;
  float height = 0;
  float space_before = 0;
  float indent_left = 0;
};

struct TableCell {
  std::vector<Paragraph> paragraphs;
};

struct Table {
  std::vector<float> column_widths;
  std::vector<std::vector<TableCell>> rows;  // every row has one cell per column
  float space_before = 0;
  float indent_left = 0;
  bool borders = false;   // ruled: single lines around and between the cells
  float cell_margin = 2;  // left and right, inside each cell
};

using Element = std::variant<Paragraph, Picture, Table>;

struct Section {
  float width = 612, height = 792;
  float margin_left = 72, margin_right = 72, margin_top = 72, margin_bottom = 72;
  std::vector<Element> elements;
};

struct DocumentModel {
  std::vector<Section> sections;  // one per page, each starting on a new page
};

// Every paragraph in document order, those in table cells included (row by
// row, cell by cell): the walk a translation of the document makes.
std::vector<Paragraph*> all_paragraphs(DocumentModel& document);

}  // namespace bexlo::pdf_to_docx
