#include "tools/summarize/sequence_ratio.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "unicode/unicode.h"

namespace bexlo::tools::summarize {
namespace {

struct Block {
  std::size_t a = 0;
  std::size_t b = 0;
  std::size_t size = 0;
};

class Matcher {
 public:
  Matcher(std::u32string_view a, std::u32string_view b)
      : a_(a), b_(b), run_(b.size() + 1, 0), next_run_(b.size() + 1, 0) {
    for (std::size_t j = 0; j < b.size(); ++j) positions_[b[j]].push_back(j);
    if (b.size() >= kPopularityMinLength) {
      const std::size_t most = b.size() / 100 + 1;
      for (auto it = positions_.begin(); it != positions_.end();) {
        it = it->second.size() > most ? positions_.erase(it) : std::next(it);
      }
    }
  }

  // The characters of all matching blocks.
  std::size_t matched() {
    std::size_t total = 0;
    std::vector<std::array<std::size_t, 4>> ranges{{0, a_.size(), 0, b_.size()}};
    while (!ranges.empty()) {
      const auto [alo, ahi, blo, bhi] = ranges.back();
      ranges.pop_back();
      const Block m = longest_match(alo, ahi, blo, bhi);
      if (m.size == 0) continue;
      total += m.size;
      if (alo < m.a && blo < m.b) ranges.push_back({alo, m.a, blo, m.b});
      if (m.a + m.size < ahi && m.b + m.size < bhi) ranges.push_back({m.a + m.size, ahi, m.b + m.size, bhi});
    }
    return total;
  }

 private:
  // The longest block of a[alo, ahi) equal to one of b[blo, bhi) whose
  // characters are not popular (the earliest in a, then in b, of those), then
  // widened by equal characters on both sides.
  Block longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
    Block best{alo, blo, 0};
    // run_[j + 1]: length of the block ending at a[i - 1] and b[j]; only the
    // entries written for the previous i are non-zero.
    std::vector<std::size_t> written;
    std::vector<std::size_t> next_written;
    for (std::size_t i = alo; i < ahi; ++i) {
      next_written.clear();
      const auto found = positions_.find(a_[i]);
      if (found != positions_.end()) {
        for (std::size_t j : found->second) {
          if (j < blo) continue;
          if (j >= bhi) break;
          const std::size_t k = run_[j] + 1;
          next_run_[j + 1] = k;
          next_written.push_back(j + 1);
          if (k > best.size) best = {i + 1 - k, j + 1 - k, k};
        }
      }
      for (std::size_t j : written) run_[j] = 0;
      for (std::size_t j : next_written) run_[j] = next_run_[j], next_run_[j] = 0;
      written.swap(next_written);
    }
    for (std::size_t j : written) run_[j] = 0;

    while (best.a > alo && best.b > blo && a_[best.a - 1] == b_[best.b - 1]) --best.a, --best.b, ++best.size;
    while (best.a + best.size < ahi && best.b + best.size < bhi && a_[best.a + best.size] == b_[best.b + best.size]) {
      ++best.size;
    }
    return best;
  }

  std::u32string_view a_;
  std::u32string_view b_;
  std::unordered_map<char32_t, std::vector<std::size_t>> positions_;  // of each kept character in b
  std::vector<std::size_t> run_;
  std::vector<std::size_t> next_run_;
};

}  // namespace

double sequence_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(Matcher(a, b).matched()) / static_cast<double>(total);
}

double sequence_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return sequence_ratio(unicode::decode(a_utf8), unicode::decode(b_utf8));
}

}  // namespace bexlo::tools::summarize
