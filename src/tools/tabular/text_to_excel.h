#pragma once
// Text to Excel: lines of "key: value, value, ..." as the columns of a sheet.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::tabular {

// Columns in the order their keys first appear, each padded with empty
// texts to the longest. A repeated key takes the later values and keeps its
// place. Throws std::runtime_error when no line holds a key.
std::vector<std::pair<std::string, std::vector<std::string>>> parse_key_values(std::string_view text);

// The columns as {key: [values]}.
Json columns_preview(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns);

// One sheet: the keys as the header row, every value as text. Written
// through a ".part" file. Throws std::runtime_error.
void write_columns_workbook(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns,
                            const std::filesystem::path& path);

}  // namespace bexlo::tools::tabular
