/*
 * Writes a document model as a DOCX package: a ZIP archive of XML parts and picture files.
 * BodyWriter appends the markup of each element to one string and lists the pictures it meets.
 * write_docx drives it section by section, then derives the relationships, content types and media
 * files from that list, and the font table from a second walk over the model. A picture's place in
 * the list is its number in the markup, in the relationships and in its file name, so the body
 * must be written first and the list left in order. Nothing is written to disk until all the XML
 * is built.
 */
#include "pdf_to_docx/docx_writer.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "core/zip_writer.h"

namespace bexlo::pdf_to_docx {
namespace {

// Each piece starts with a space, so that the whole can be spliced into the opening w:document
// tag. The wp, a and pic prefixes serve the drawing markup of pictures, and r the reference to
// their data.
constexpr const char* kWordNs = R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
                                R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
                                R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
                                R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
                                R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")";

// A twip is a twentieth of a point: 72 points give 1440, and 10.33 points give 206.6, rounded to
// 207.
long twips(float points) { return std::lround(points * 20); }
// DrawingML measures in EMU, 12700 to the point, so a picture 72 points wide gets 914400.
long emu(float points) { return std::lround(points * 12700); }

// Text as XML character data. Characters XML 1.0 cannot hold (controls,
// surrogates, U+FFFE/U+FFFF) are left out rather than making the part invalid.
std::string xml_text(const std::string& utf8) {
  // Works byte by byte. The bytes of a multi-byte UTF-8 character are all 0x80 or above, so they
  // match none of the ASCII cases and are copied one after another.
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Inside this switch, continue moves on to the next byte of the loop, while break leads to the
    // checks below.
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      default:
        break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // Surrogates are ED followed by A0 to BF: ED A0 80 is U+D800 and is dropped. ED 9F BF is
    // U+D7FF, an ordinary character, and stays, since 0x9F & 0xE0 is 0x80. Adding 2 here and 1 in
    // the loop header skips all three bytes.
    if (c == 0xED && i + 1 < utf8.size() && (static_cast<unsigned char>(utf8[i + 1]) & 0xE0) == 0xA0) {
      i += 2;  // a surrogate code point
      continue;
    }
    // EF BF BE and EF BF BF are U+FFFE and U+FFFF. The mask ignores the lowest bit, so both match,
    // while EF BF BD, the replacement character, is kept.
    if (c == 0xEF && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(utf8[i + 2]) & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Gives the RRGGBB form that w:color takes, with leading zeros: 0xFF becomes "0000FF". The mask
// limits the result to six digits, which fit the buffer with their terminator.
std::string hex_colour(std::uint32_t rgb) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%06X", rgb & 0xFFFFFFu);
  return buffer;
}

// Collects the body markup. The picture list points into the model instead of copying image data,
// so the model must stay alive and unchanged as long as the writer is used.
class BodyWriter {
 public:
  std::string xml;
  std::vector<const Picture*> pictures;  // media/image<N>, rId<N+100>

  // Appends one w:p. The children of w:pPr are written in the order the schema fixes: style,
  // spacing, indent, alignment, section properties. A new property has to go in at its place in
  // that sequence, not simply at the end.
  void paragraph(const Paragraph& p, const std::string& section_properties = {}) {
    xml += "<w:p><w:pPr>";
    // The number becomes part of a style id, so 1 refers to the Heading1 style in kStyles; 0 means
    // ordinary text and names no style.
    if (p.heading > 0) xml += "<w:pStyle w:val=\"Heading" + std::to_string(p.heading) + "\"/>";
    xml += "<w:spacing w:before=\"" + std::to_string(twips(p.space_before)) + "\" w:after=\"0\"";
    // With atLeast, a line grows when its content is taller than the pitch. Without a pitch the
    // single spacing from the defaults in kStyles applies.
    if (p.line_pitch > 0) xml += " w:line=\"" + std::to_string(twips(p.line_pitch)) + "\" w:lineRule=\"atLeast\"";
    xml += "/>";
    // A first-line offset is enough to need this element, even when the left indent is 0.
    if (p.indent_left > 0 || p.first_line != 0) {
      xml += "<w:ind w:left=\"" + std::to_string(twips(p.indent_left)) + "\"";
      if (p.first_line > 0) xml += " w:firstLine=\"" + std::to_string(twips(p.first_line)) + "\"";
      // An outdent has its own attribute and takes a positive value: -18 points become
      // w:hanging="360".
      if (p.first_line < 0) xml += " w:hanging=\"" + std::to_string(twips(-p.first_line)) + "\"";
      xml += "/>";
    }
    switch (p.align) {
      case Align::Center:
        xml += "<w:jc w:val=\"center\"/>";
        break;
      case Align::Right:
        xml += "<w:jc w:val=\"right\"/>";
        break;
      case Align::Justify:
        xml += "<w:jc w:val=\"both\"/>";
        break;
      case Align::Left:
        break;
    }
    // Section properties inside a paragraph make it the last one of its section; for other
    // paragraphs this is empty.
    xml += section_properties;
    xml += "</w:pPr>";
    for (const Run& r : p.runs) run(r);
    xml += "</w:p>";
  }

  // Gives the picture a paragraph of its own, holding one run with an inline drawing.
  void picture(const Picture& pic, const std::string& section_properties = {}) {
    pictures.push_back(&pic);
    // Taken after the push, so numbering starts at 1. The same number serves as drawing id, in the
    // names and in the relationship id.
    const std::string n = std::to_string(pictures.size());
    // The size goes into the inline extent and again into the shape's own transform below, and
    // both use these strings so that they agree.
    const std::string cx = std::to_string(emu(pic.width));
    const std::string cy = std::to_string(emu(pic.height));
    xml += "<w:p><w:pPr><w:spacing w:before=\"" + std::to_string(twips(pic.space_before)) + "\" w:after=\"0\"/>";
    if (pic.indent_left > 0) xml += "<w:ind w:left=\"" + std::to_string(twips(pic.indent_left)) + "\"/>";
    xml += section_properties + "</w:pPr><w:r><w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\">";
    xml += "<wp:extent cx=\"" + cx + "\" cy=\"" + cy + "\"/><wp:docPr id=\"" + n + "\" name=\"Picture " + n + "\"/>";
    xml += "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">";
    xml += "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + n + "\" name=\"image" + n + "." + pic.extension +
           "\"/><pic:cNvPicPr/></pic:nvPicPr>";
    // This id has to equal the one write_docx puts into the document's relationships, or the
    // picture has no data to show.
    xml += "<pic:blipFill><a:blip r:embed=\"rIdImage" + n + "\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>";
    xml += "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" + cx + "\" cy=\"" + cy +
           "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr>";
    xml += "</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>";
  }

  void table(const Table& t) {
    // A table has no space before it of its own: an empty paragraph of that
    // exact height stands in.
    if (t.space_before >= 2) {
      // For a gap of 12 points the line is exactly 240 twips high. Gaps under 2 points are not
      // reproduced.
      xml += "<w:p><w:pPr><w:spacing w:before=\"0\" w:after=\"0\" w:line=\"" + std::to_string(twips(t.space_before)) +
             "\" w:lineRule=\"exact\"/></w:pPr></w:p>";
    }
    // Adds up the rounded widths, so the table width equals the sum of its grid columns. Three
    // columns of 10.02 points are 200 twips each and 600 together, whereas rounding the sum would
    // give 601.
    long total = 0;
    for (float w : t.column_widths) total += twips(w);
    xml += "<w:tbl><w:tblPr><w:tblW w:w=\"" + std::to_string(total) + "\" w:type=\"dxa\"/>";
    if (t.indent_left > 0) xml += "<w:tblInd w:w=\"" + std::to_string(twips(t.indent_left)) + "\" w:type=\"dxa\"/>";
    if (t.borders) {
      xml += "<w:tblBorders>";
      // The sides come in the order the schema requires. Border size counts eighths of a point, so
      // 4 is a line of half a point.
      for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
        xml += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"000000\"/>";
      }
      xml += "</w:tblBorders>";
    }
    const std::string margin = std::to_string(twips(t.cell_margin));
    // The fixed layout makes Word keep the given column widths instead of fitting them to the
    // content. The margins set here replace the 108 twips on either side from the TableNormal
    // style.
    xml += "<w:tblLayout w:type=\"fixed\"/><w:tblCellMar><w:left w:w=\"" + margin +
           "\" w:type=\"dxa\"/><w:right w:w=\"" + margin + "\" w:type=\"dxa\"/></w:tblCellMar>";
    xml += "<w:tblLook w:val=\"0000\"/></w:tblPr><w:tblGrid>";
    for (float w : t.column_widths) xml += "<w:gridCol w:w=\"" + std::to_string(twips(w)) + "\"/>";
    xml += "</w:tblGrid>";
    for (const auto& row : t.rows) {
      xml += "<w:tr>";
      for (std::size_t c = 0; c < row.size(); ++c) {
        // A row with more cells than the table has columns gets 72 points, or 1440 twips, for each
        // extra cell.
        const float w = c < t.column_widths.size() ? t.column_widths[c] : 72;
        xml += "<w:tc><w:tcPr><w:tcW w:w=\"" + std::to_string(twips(w)) + "\" w:type=\"dxa\"/></w:tcPr>";
        if (row[c].paragraphs.empty()) xml += "<w:p/>";  // a cell holds at least one paragraph
        for (const Paragraph& p : row[c].paragraphs) {
          // The model is const, so a copy is changed: text inside a cell starts without the space
          // recorded above the paragraph.
          Paragraph in_cell = p;
          in_cell.space_before = 0;
          paragraph(in_cell);
        }
        xml += "</w:tc>";
      }
      xml += "</w:tr>";
    }
    xml += "</w:tbl>";
  }

 private:
  // Appends one w:r, with its formatting first and then its text split at tabs. Formatting is
  // written out in full on each run, so the styles matter only for what a run leaves unsaid.
  void run(const Run& r) {
    xml += "<w:r><w:rPr>";
    // Without a name the default font from kStyles applies. With one, it is set for all four
    // script classes, so that Word does not switch to another font for, say, East Asian
    // characters.
    if (!r.font.empty()) {
      const std::string f = xml_text(r.font);
      xml += "<w:rFonts w:ascii=\"" + f + "\" w:hAnsi=\"" + f + "\" w:cs=\"" + f + "\" w:eastAsia=\"" + f + "\"/>";
    }
    // Explicit on and off, so a heading style's own bold never leaks in.
    xml += r.bold ? "<w:b/><w:bCs/>" : "<w:b w:val=\"0\"/><w:bCs w:val=\"0\"/>";
    xml += r.italic ? "<w:i/><w:iCs/>" : "<w:i w:val=\"0\"/><w:iCs w:val=\"0\"/>";
    xml += "<w:color w:val=\"" + hex_colour(r.rgb) + "\"/>";
    // Font size counts half points: 11 points give 22, and 10.3 give 20.6, rounded to 21. The
    // lower limit of 2 turns a size of 0 into 1 point.
    const long half_points = std::max(2L, std::lround(r.size * 2));
    xml +=
        "<w:sz w:val=\"" + std::to_string(half_points) + "\"/><w:szCs w:val=\"" + std::to_string(half_points) + "\"/>";
    // Only the sign of the position counts: above 0 is raised, below 0 lowered, and 0 stays on the
    // baseline.
    if (r.position > 0) xml += "<w:vertAlign w:val=\"superscript\"/>";
    if (r.position < 0) xml += "<w:vertAlign w:val=\"subscript\"/>";
    xml += "</w:rPr>";
    // Tabs are their own element; everything else is one w:t.
    std::string pending;
    // Writes the text gathered so far, if there is any, so "a\tb" becomes a text, a tab and a
    // text, and two tabs in a row leave no empty element between them. The preserve attribute
    // keeps blanks at either end, which matter where words meet at a run boundary.
    auto flush = [&] {
      if (!pending.empty()) xml += "<w:t xml:space=\"preserve\">" + xml_text(pending) + "</w:t>";
      pending.clear();
    };
    for (char c : r.text) {
      if (c == '\t') {
        flush();
        xml += "<w:tab/>";
      } else {
        // Escaping waits until the flush, because xml_text must see the bytes of a character
        // together. A tab byte never occurs inside a multi-byte character, so this split cannot
        // cut one.
        pending += c;
      }
    }
    flush();
    xml += "</w:r>";
  }
};

// Page size and margins of one section, in twips. The break type is written for sections carried
// by a paragraph; the last section leaves it out, and Word's default there is a new page as well.
std::string section_xml(const Section& s, bool next_page) {
  std::string x = "<w:sectPr>";
  if (next_page) x += "<w:type w:val=\"nextPage\"/>";
  x += "<w:pgSz w:w=\"" + std::to_string(twips(s.width)) + "\" w:h=\"" + std::to_string(twips(s.height)) + "\"";
  // Width and height are already those of the page as seen, so the attribute only states the
  // orientation and swaps nothing.
  if (s.width > s.height) x += " w:orient=\"landscape\"";
  x += "/><w:pgMar w:top=\"" + std::to_string(twips(s.margin_top)) + "\" w:right=\"" +
       std::to_string(twips(s.margin_right)) + "\" w:bottom=\"" + std::to_string(twips(s.margin_bottom)) +
       "\" w:left=\"" + std::to_string(twips(s.margin_left)) + "\" w:header=\"0\" w:footer=\"0\" w:gutter=\"0\"/>";
  x += "</w:sectPr>";
  return x;
}

// The fallback for what runs and paragraphs do not set themselves: 11 point text (22 half points)
// and single line spacing (240). The heading styles add an outline level, which puts them in
// Word's navigation, and keepNext, which holds a heading on the page of the text after it.
const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Liberation Serif" w:hAnsi="Liberation Serif" w:cs="Liberation Serif" w:eastAsia="Liberation Serif"/>)"
    R"(<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>)"
    R"(<w:pPrDefault><w:pPr><w:spacing w:before="0" w:after="0" w:line="240" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults>)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/>)"
    R"(<w:pPr><w:keepNext/><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading2"><w:name w:val="heading 2"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/>)"
    R"(<w:pPr><w:keepNext/><w:outlineLvl w:val="1"/></w:pPr><w:rPr><w:b/><w:sz w:val="26"/></w:rPr></w:style>)"
    R"(<w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/>)"
    R"(<w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/>)"
    R"(<w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style>)"
    R"(</w:styles>)";

}  // namespace

// Builds every part in memory and then stores them. The body comes first because its picture list
// decides which relationships, content types and media files are needed.
void write_docx(const DocumentModel& document, const std::filesystem::path& path) {
  BodyWriter body;
  for (std::size_t s = 0; s < document.sections.size(); ++s) {
    const Section& section = document.sections[s];
    const bool last_section = s + 1 == document.sections.size();
    // A section's properties ride on its last paragraph, except the last
    // section's, which close the body.
    const std::string properties = last_section ? std::string() : section_xml(section, true);
    // Also true for a section without elements: in both cases no paragraph exists that could carry
    // the section's properties.
    const bool ends_with_table = section.elements.empty() || std::holds_alternative<Table>(section.elements.back());
    for (std::size_t e = 0; e < section.elements.size(); ++e) {
      // Only the final element of a section gets the properties, as they would end the section
      // early anywhere else.
      const bool carrier = e + 1 == section.elements.size() && !ends_with_table;
      // Either way the conditional yields a temporary string, which this reference keeps alive to
      // the end of the iteration.
      const std::string& props = carrier ? properties : std::string();
      std::visit(
          [&](const auto& element) {
            using T = std::decay_t<decltype(element)>;
            if constexpr (std::is_same_v<T, Paragraph>) body.paragraph(element, props);
            if constexpr (std::is_same_v<T, Picture>) body.picture(element, props);
            if constexpr (std::is_same_v<T, Table>) body.table(element);
          },
          section.elements[e]);
    }
    // An empty paragraph is added to carry the break, since a table has no place for section
    // properties.
    if (ends_with_table && !last_section) body.paragraph(Paragraph{}, properties);
  }
  // A model without sections still yields a valid document: one empty paragraph on a page with the
  // default Section measures.
  const Section fallback;
  const Section& final_section = document.sections.empty() ? fallback : document.sections.back();
  if (document.sections.empty()) body.paragraph(Paragraph{});
  if (!document.sections.empty() && std::holds_alternative<Table>(final_section.elements.back())) {
    body.paragraph(Paragraph{});  // a body may not end in a table in Word
  }

  std::string doc = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  doc += std::string("<w:document") + kWordNs + "><w:body>";
  doc += body.xml;
  // The properties of the last section belong directly in w:body and must be its last child.
  doc += section_xml(final_section, false);
  doc += "</w:body></w:document>";

  bool has_png = false, has_jpg = false;
  std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(<Relationship Id="rIdFonts" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/fontTable" Target="fontTable.xml"/>)";
  // Walks the list in the order the body was written, so entry 0 gets rIdImage1, the id its
  // drawing refers to. Targets are relative to the word folder.
  for (std::size_t i = 0; i < body.pictures.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string& ext = body.pictures[i]->extension;
    (ext == "jpg" ? has_jpg : has_png) = true;
    rels +=
        R"(<Relationship Id="rIdImage)" + n +
        R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image)" +
        n + "." + ext + R"("/>)";
  }
  rels += "</Relationships>";

  // Each part in the package needs a content type, by its extension or by its own name. The XML
  // parts of the document are named one by one, because the default for xml says nothing of their
  // role.
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  // Picture types are declared only when such a picture is present.
  if (has_png) types += R"(<Default Extension="png" ContentType="image/png"/>)";
  if (has_jpg) types += R"(<Default Extension="jpg" ContentType="image/jpeg"/>)";
  types +=
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
      R"(<Override PartName="/word/fontTable.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.fontTable+xml"/>)"
      R"(<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>)"
      R"(<Override PartName="/docProps/app.xml" ContentType="application/vnd.openxmlformats-officedocument.extended-properties+xml"/>)"
      "</Types>";

  // The entry point for a reader: it leads from the package root to the main document and the two
  // property parts.
  const std::string package_rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
      "</Relationships>";
  const std::string core =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/">)"
      R"(<dc:creator>Bexlo</dc:creator></cp:coreProperties>)";
  const std::string app =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties"><Application>Bexlo</Application></Properties>)";

  // The font table tells a reader without one of the fonts what kind of
  // font to put in its place.
  std::map<std::string, FontKind> fonts;
  // emplace leaves an existing entry alone, so a font that turns up with different kinds keeps the
  // one seen first.
  auto note_fonts = [&](const Paragraph& p) {
    for (const Run& r : p.runs) {
      if (!r.font.empty()) fonts.emplace(r.font, r.kind);
    }
  };
  // Visits paragraphs in the body and in table cells, as BodyWriter does, so that each named font
  // in the markup gets an entry.
  for (const Section& section : document.sections) {
    for (const Element& element : section.elements) {
      if (const auto* p = std::get_if<Paragraph>(&element)) note_fonts(*p);
      if (const auto* t = std::get_if<Table>(&element)) {
        for (const auto& row : t->rows) {
          for (const auto& cell : row) {
            for (const Paragraph& p : cell.paragraphs) note_fonts(p);
          }
        }
      }
    }
  }
  std::string font_table = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                           R"(<w:fonts xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)";
  // The map is ordered by name, so the same model gives the same table each time. Kinds other than
  // Mono and Sans are described as a roman face.
  for (const auto& [name, kind] : fonts) {
    const char* family = kind == FontKind::Mono ? "modern" : kind == FontKind::Sans ? "swiss" : "roman";
    const char* alternative = kind == FontKind::Mono   ? "Courier New"
                              : kind == FontKind::Sans ? "Arial"
                                                       : "Times New Roman";
    font_table += "<w:font w:name=\"" + xml_text(name) + "\">";
    // A font that is itself the substitute needs no alternative name.
    if (name != alternative) font_table += std::string("<w:altName w:val=\"") + alternative + "\"/>";
    font_table += std::string("<w:family w:val=\"") + family + "\"/><w:pitch w:val=\"" +
                  (kind == FontKind::Mono ? "fixed" : "variable") + "\"/></w:font>";
  }
  font_table += "</w:fonts>";

  ZipWriter zip(path);
  zip.add_bytes("[Content_Types].xml", types, ZipWriter::Method::Deflate);
  zip.add_bytes("_rels/.rels", package_rels, ZipWriter::Method::Deflate);
  zip.add_bytes("docProps/core.xml", core, ZipWriter::Method::Deflate);
  zip.add_bytes("docProps/app.xml", app, ZipWriter::Method::Deflate);
  zip.add_bytes("word/document.xml", doc, ZipWriter::Method::Deflate);
  zip.add_bytes("word/styles.xml", kStyles, ZipWriter::Method::Deflate);
  zip.add_bytes("word/fontTable.xml", font_table, ZipWriter::Method::Deflate);
  zip.add_bytes("word/_rels/document.xml.rels", rels, ZipWriter::Method::Deflate);
  // These names must match the relationship targets: "media/image1.png" there is
  // "word/media/image1.png" here.
  for (std::size_t i = 0; i < body.pictures.size(); ++i) {
    const Picture& pic = *body.pictures[i];
    // Already compressed image data gains nothing from deflate.
    zip.add_bytes("word/media/image" + std::to_string(i + 1) + "." + pic.extension, pic.data,
                  ZipWriter::Method::Stored);
  }
  // A ZIP archive ends with its directory, so this comes after the last part.
  zip.finish();
}

}  // namespace bexlo::pdf_to_docx
