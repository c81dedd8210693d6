// The table generator's workbook at its row limit: building the styled
// workbook (borders, number formats, four highlight rules, widths, the Excel
// table) and reading the preview back, against libxlsxwriter writing the
// same cells bare, in the same run. The figures are ratios to that bare write.
//
// Usage: bench_tabular [rows] [repetitions]
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/tabular/workbook.h"

namespace fs = std::filesystem;
using namespace bexlo;
using namespace bexlo::tools::tabular;

namespace {

double best_of(int repetitions, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void bare_write(const TableSpec& spec, const fs::path& path) {
  lxw_workbook* book = workbook_new(path.string().c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
  for (std::size_t c = 0; c < spec.headers.size(); ++c)
    worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), spec.headers[c].c_str(), nullptr);
  for (std::size_t r = 0; r < spec.rows.size(); ++r) {
    for (std::size_t c = 0; c < spec.headers.size(); ++c) {
      const Json& value = spec.rows[r][c];
      const auto row = static_cast<lxw_row_t>(r + 1);
      const auto col = static_cast<lxw_col_t>(c);
      if (value.is_number()) {
        worksheet_write_number(sheet, row, col, value.get<double>(), nullptr);
      } else {
        worksheet_write_string(sheet, row, col, value.get<std::string>().c_str(), nullptr);
      }
    }
  }
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("bare write failed");
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = fs::temp_directory_path() / ("bexlo-bench-tabular-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  Json spec_json = {{"sheet_name", "Bench"},
                    {"headers", {"Id", "Name", "City", "Amount", "Share", "Note", "Code", "Status"}},
                    {"styles",
                     {{"number_formats", {{"Amount", "#,##0.00"}, {"5", "0.0%"}}},
                      {"highlight_rules",
                       {{{"column", "City"}, {"operator", "duplicate"}},
                        {{"column", "Code"}, {"operator", "duplicate"}},
                        {{"column", "Amount"}, {"operator", "greater_than"}, {"value", 900}},
                        {{"column", "Status"}, {"operator", "contains"}, {"value", "late"}}}}}}};
  Json table_rows = Json::array();
  const char* cities[] = {"Ankara", "İzmir", "İstanbul", "Bursa", "Antalya"};
  for (int i = 0; i < rows; ++i) {
    table_rows.push_back({i + 1, "Person " + std::to_string(i), cities[i % 5], (i * 37) % 1000 + 0.5, (i % 100) / 100.0,
                          "A note of a few words for row " + std::to_string(i),
                          "C-" + std::to_string(i * 7919 % 100000), i % 7 == 0 ? "late" : "on time"});
  }
  spec_json["rows"] = table_rows;
  const TableSpec spec = normalize_table_spec(spec_json);

  const double bare = best_of(repetitions, [&] { bare_write(spec, dir / "bare.xlsx"); });
  const double ours = best_of(repetitions, [&] { build_workbook(spec, dir / "ours.xlsx"); });
  std::size_t cells = 0;
  const double preview = best_of(repetitions, [&] {
    const Json data = workbook_preview(dir / "ours.xlsx");
    cells = 0;
    for (const auto& [key, values] : data.items()) cells += values.size();
  });
  if (cells != spec.rows.size() * spec.headers.size()) throw std::runtime_error("the preview lost cells");

  std::printf("table of %d rows x %zu columns, best of %d\n", rows, spec.headers.size(), repetitions);
  std::printf("styled workbook build / bare libxlsxwriter write: %.2f\n", ours / bare);
  std::printf("preview read back / bare libxlsxwriter write:     %.2f\n", preview / bare);
  std::printf("build + preview / bare libxlsxwriter write:       %.2f\n", (ours + preview) / bare);
  fs::remove_all(dir);
  return 0;
}
