// The readers of the page lists users type (split points, pages to delete):
// any text gives an answer or a refusal, and every answer stays inside the
// document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orchestrator/stored_names.h"
#include "tools/pdf_split/page_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int page_count = 1 + data[0] % 200;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto points = bexlo::orchestrator::parse_split_points(text);
  if (points.error.empty()) {
    if (points.points.size() > 9) std::abort();
    int covered = 0;
    for (const auto& range : bexlo::tools::pdf_split::split_ranges(page_count, points.points)) {
      if (range.first < 0 || range.last >= page_count || range.first > range.last) std::abort();
      covered += range.last - range.first + 1;
    }
    if (covered > page_count) std::abort();
  }
  for (int page : bexlo::tools::pdf_split::pages_to_keep(text, page_count))
    if (page < 0 || page >= page_count) std::abort();
  return 0;
}
