#pragma once
// Looking inside a saved workbook the way Excel reads it: its XML parts and
// the style a cell ends up with.
#include <filesystem>
#include <string>

namespace bexlo::tabular_testing {

// The text of one part ("xl/worksheets/sheet1.xml"); empty when absent.
std::string xlsx_part(const std::filesystem::path& xlsx, const std::string& part);

// What a cell of the first sheet looks like.
struct CellStyle {
  std::string fill;        // solid fill colour as ARGB ("FF4F46E5"), empty for none
  std::string font_color;  // ARGB, empty for the default
  bool bold = false;
  std::string border_color;  // left border colour, ARGB
  std::string border_style;  // left border style ("thin")
  std::string horizontal, vertical;
  bool wrap = false;
  std::string number_format;  // the format code, empty for General
};
CellStyle cell_style(const std::filesystem::path& xlsx, const std::string& cell);

}  // namespace bexlo::tabular_testing
