#pragma once
// Writing a table plan as a styled XLSX workbook, and reading a
// saved workbook back as the preview the result view shows.
#include <filesystem>

#include "core/json.h"
#include "tools/tabular/table_spec.h"

namespace bexlo::tools::tabular {

// Widths Excel is given for a column: an asked width is held to 5..80, the
// automatic one (longest text + 2, first 500 rows) to 10..50.
double column_width(const TableSpec& spec, std::size_t column);

// Writes `spec` to `path` through a ".part" file. Throws std::runtime_error.
void build_workbook(const TableSpec& spec, const std::filesystem::path& path);

// The active sheet of a saved workbook as {header: [values top to bottom]},
// headers in column order: a missing header is "Column N", a repeated one
// gets " (2)", " (3)"... Formulas come back as their text, empty cells as
// empty text. Throws std::runtime_error for a file that is not a readable workbook.
Json workbook_preview(const std::filesystem::path& path);

}  // namespace bexlo::tools::tabular
