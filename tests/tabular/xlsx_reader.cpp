/*
 * Opens a saved workbook as a ZIP archive and works out how one cell looks from its sheet and
 * style parts. The sheet holds just a style number for the cell; that number picks a format record
 * in the styles part, which points by position into separate fill, font and border lists. An
 * archive that does not open or a cell that is not found is reported as a test failure with an
 * empty result, not as an exception, so the calling test runs on.
 */
#include "tabular/xlsx_reader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <pugixml.hpp>

namespace bexlo::tabular_testing {

std::string xlsx_part(const std::filesystem::path& xlsx, const std::string& part) {
  int error = 0;
  // The archive is only read, so it is discarded rather than closed with a write-back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(zip_open(xlsx.string().c_str(), ZIP_RDONLY, &error),
                                                         zip_discard);
  if (!archive) {
    ADD_FAILURE() << "not a ZIP archive: " << xlsx;
    return {};
  }
  zip_stat_t stat;
  // A part that is not in the archive gives an empty string without a failure; one that is listed
  // but cannot be read records a failure.
  if (zip_stat(archive.get(), part.c_str(), 0, &stat) != 0) return {};
  // Declared after the archive so that it is destroyed, and the part closed, before the archive
  // goes.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen(archive.get(), part.c_str(), 0), zip_fclose);
  std::string content(stat.size, '\0');
  if (!file || zip_fread(file.get(), content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
    ADD_FAILURE() << "cannot read " << part;
    return {};
  }
  return content;
}

CellStyle cell_style(const std::filesystem::path& xlsx, const std::string& cell) {
  pugi::xml_document sheet, styles;
  const std::string sheet_xml = xlsx_part(xlsx, "xl/worksheets/sheet1.xml");
  const std::string styles_xml = xlsx_part(xlsx, "xl/styles.xml");
  sheet.load_string(sheet_xml.c_str());
  styles.load_string(styles_xml.c_str());
  const pugi::xml_node c = sheet.select_node(("//c[@r='" + cell + "']").c_str()).node();
  CellStyle style;
  if (!c) {
    ADD_FAILURE() << "no cell " << cell;
    return style;
  }
  // A cell without an s attribute uses format 0, the first record.
  const unsigned index = c.attribute("s").as_uint(0);
  const pugi::xml_node root = styles.child("styleSheet");
  pugi::xml_node xf = root.child("cellXfs").first_child();
  for (unsigned i = 0; i < index && xf; ++i) xf = xf.next_sibling();
  // Positions count from zero: n = 2 steps twice, from the first child to the third. Running off
  // the list gives a null node, whose children and attributes read as empty, so the lookups below
  // need no checks.
  auto nth = [](pugi::xml_node parent, unsigned n) {
    pugi::xml_node node = parent.first_child();
    for (unsigned i = 0; i < n && node; ++i) node = node.next_sibling();
    return node;
  };
  const pugi::xml_node fill = nth(root.child("fills"), xf.attribute("fillId").as_uint());
  // Other pattern types, such as "none", leave the fill empty.
  if (std::string(fill.child("patternFill").attribute("patternType").as_string()) == "solid") {
    style.fill = fill.child("patternFill").child("fgColor").attribute("rgb").as_string();
  }
  const pugi::xml_node font = nth(root.child("fonts"), xf.attribute("fontId").as_uint());
  style.font_color = font.child("color").attribute("rgb").as_string();
  style.bold = static_cast<bool>(font.child("b"));
  const pugi::xml_node border = nth(root.child("borders"), xf.attribute("borderId").as_uint());
  style.border_style = border.child("left").attribute("style").as_string();
  style.border_color = border.child("left").child("color").attribute("rgb").as_string();
  style.horizontal = xf.child("alignment").attribute("horizontal").as_string();
  style.vertical = xf.child("alignment").attribute("vertical").as_string();
  style.wrap = xf.child("alignment").attribute("wrapText").as_bool();
  const unsigned format_id = xf.attribute("numFmtId").as_uint();
  // Built-in formats have no entry in this list, so for them number_format stays empty.
  for (pugi::xml_node format : root.child("numFmts").children("numFmt")) {
    if (format.attribute("numFmtId").as_uint() == format_id)
      style.number_format = format.attribute("formatCode").as_string();
  }
  return style;
}

}  // namespace bexlo::tabular_testing
