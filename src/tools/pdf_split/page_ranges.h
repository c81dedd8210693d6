#pragma once
// Which pages go where, decided without opening any PDF.
#include <string_view>
#include <vector>

namespace bexlo::tools::pdf_split {

// Pages first..last, 0-based and inclusive.
struct PageRange {
  int first;
  int last;
  friend bool operator==(const PageRange&, const PageRange&) = default;
};

// Each split point p (0 < p < page_count; others ignored, duplicates merged)
// starts a new range at page p. At most ten ranges: past that, the tenth
// runs to the last page. No range for a document without pages.
std::vector<PageRange> split_ranges(int page_count, const std::vector<long long>& split_points);

// The 0-based pages left after deleting the 1-based pages listed in
// `pages_to_delete`, in order. The list is comma separated; each item is a
// whole number "4" or a range "4-6" (spaces around numbers allowed). Items
// of any other shape are skipped, a range whose start exceeds its end names
// nothing, and numbers outside 1..page_count are ignored (ranges are
// clamped). Numbers too large for 64 bits count as beyond the last page.
// Works on intervals, so "1-999999999" costs no more than "1-2".
std::vector<int> pages_to_keep(std::string_view pages_to_delete, int page_count);

}  // namespace bexlo::tools::pdf_split
