/*
 * Turns lines of "key: value, value" into a one-sheet workbook of text cells. parse_key_values
 * builds the column list that columns_preview and write_columns_workbook both take. Its padding
 * gives the columns one length, so the sheet and the preview show the same rectangle.
 */
#include "tools/tabular/text_to_excel.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/atomic_file.h"
#include "core/text.h"

namespace bexlo::tools::tabular {

std::vector<std::pair<std::string, std::vector<std::string>>> parse_key_values(std::string_view text) {
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;
  std::string_view rest = text::trim(text);
  while (true) {
    const std::size_t end = rest.find('\n');
    // On the last line `end` is npos and substr takes all that remains; the comma loop below works
    // the same way.
    const std::string_view line = text::trim(rest.substr(0, end));
    // The first colon splits the line, so "time: 10:30" has the key "time" and the value "10:30".
    // Lines without a colon are skipped.
    const std::size_t colon = line.find(':');
    if (!line.empty() && colon != std::string_view::npos) {
      std::string key(text::trim(line.substr(0, colon)));
      std::vector<std::string> values;
      std::string_view list = line.substr(colon + 1);
      // Every comma separates, with no quoting: "1,,2" gives "1", an empty text and "2". A key
      // with nothing after its colon gets one empty value.
      while (true) {
        const std::size_t comma = list.find(',');
        values.emplace_back(text::trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
      auto same = std::find_if(columns.begin(), columns.end(), [&](const auto& column) { return column.first == key; });
      if (same != columns.end()) {
        same->second = std::move(values);
      } else {
        columns.emplace_back(std::move(key), std::move(values));
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (columns.empty()) throw std::runtime_error("No valid key:value pairs found in the text.");
  std::size_t longest = 0;
  for (const auto& column : columns) longest = std::max(longest, column.second.size());
  for (auto& column : columns) column.second.resize(longest);
  return columns;
}

Json columns_preview(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns) {
  Json preview = Json::object();
  for (const auto& [key, values] : columns) preview[key] = values;
  return preview;
}

void write_columns_workbook(const std::vector<std::pair<std::string, std::vector<std::string>>>& columns,
                            const std::filesystem::path& path) {
  // Frees the workbook when an exception leaves the block below.
  struct Closer {
    void operator()(lxw_workbook* workbook) const { workbook_close(workbook); }
  };
  auto check = [](lxw_error error, const std::string& what) {
    if (error != LXW_NO_ERROR) throw std::runtime_error(what + ": " + lxw_strerror(error));
  };
  produce_file_atomically(path, [&](const std::filesystem::path& part) {
    std::unique_ptr<lxw_workbook, Closer> workbook(workbook_new(part.string().c_str()));
    if (!workbook) throw std::runtime_error("The workbook could not be created.");
    lxw_worksheet* sheet = workbook_add_worksheet(workbook.get(), nullptr);
    if (sheet == nullptr) throw std::runtime_error("The sheet could not be added.");
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const auto col = static_cast<lxw_col_t>(c);
      check(worksheet_write_string(sheet, 0, col, columns[c].first.c_str(), nullptr),
            "The key \"" + columns[c].first + "\" could not be written");
      const auto& values = columns[c].second;
      // Row 0 holds the keys, so value r goes to row r + 1.
      for (std::size_t r = 0; r < values.size(); ++r) {
        check(worksheet_write_string(sheet, static_cast<lxw_row_t>(r + 1), col, values[r].c_str(), nullptr),
              "A value of \"" + columns[c].first + "\" could not be written");
      }
    }
    // release() comes first because workbook_close frees the workbook; the deleter would otherwise
    // close it a second time. Calling it here also lets its error be checked.
    check(workbook_close(workbook.release()), "The workbook could not be saved");
  });
}

}  // namespace bexlo::tools::tabular
