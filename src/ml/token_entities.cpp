#include "ml/token_entities.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bexlo::ml {

namespace {

struct Tagged {
  bool begins = false;  // "B-"
  std::string_view tag;
};

Tagged tag_of(std::string_view label) {
  if (label.starts_with("B-")) return {true, label.substr(2)};
  if (label.starts_with("I-")) return {false, label.substr(2)};
  return {false, label};
}

struct Piece {
  std::size_t label = 0;
  float score = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

}  // namespace

std::vector<TokenEntity> aggregate_simple(const std::vector<WordPieceToken>& tokens, const std::vector<float>& logits,
                                          const std::vector<std::string>& labels, std::string_view text) {
  const std::size_t n_labels = labels.size();
  if (n_labels == 0 || logits.size() != tokens.size() * n_labels)
    throw std::invalid_argument("logits for " + std::to_string(logits.size()) + " values do not match " +
                                std::to_string(tokens.size()) + " tokens of " + std::to_string(n_labels) + " labels");
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].special) continue;
    const float* row = logits.data() + i * n_labels;
    const std::size_t best = static_cast<std::size_t>(std::max_element(row, row + n_labels) - row);
    double sum = 0;
    for (std::size_t k = 0; k < n_labels; ++k) sum += std::exp(static_cast<double>(row[k] - row[best]));
    pieces.push_back({best, static_cast<float>(1.0 / sum), tokens[i].begin, tokens[i].end});
  }

  std::vector<TokenEntity> out;
  auto close = [&](std::size_t first, std::size_t last) {  // pieces [first, last)
    const Tagged tag = tag_of(labels[pieces[first].label]);
    if (tag.tag == "O") return;
    double score = 0;
    for (std::size_t k = first; k < last; ++k) score += pieces[k].score;
    TokenEntity e;
    e.group = std::string(tag.tag);
    e.score = static_cast<float>(score / static_cast<double>(last - first));
    e.begin = pieces[first].begin;
    e.end = std::max(pieces[last - 1].end, e.begin);
    e.end = std::min(e.end, text.size());
    e.begin = std::min(e.begin, e.end);
    e.word = std::string(text.substr(e.begin, e.end - e.begin));
    out.push_back(std::move(e));
  };
  std::size_t start = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const Tagged now = tag_of(labels[pieces[i].label]);
    const Tagged before = tag_of(labels[pieces[i - 1].label]);
    if (now.tag == before.tag && !now.begins) continue;
    close(start, i);
    start = i;
  }
  if (!pieces.empty()) close(start, pieces.size());
  return out;
}

}  // namespace bexlo::ml

namespace bexlo::ml {

std::vector<std::pair<std::size_t, std::size_t>> split_windows(const std::vector<WordPieceToken>& pieces,
                                                               std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a window must hold at least one piece");
  std::vector<std::pair<std::size_t, std::size_t>> windows;
  for (std::size_t begin = 0; begin < pieces.size();) {
    std::size_t end = std::min(pieces.size(), begin + capacity);
    if (end < pieces.size()) {
      // back off to the first piece of the word that the cut would split
      std::size_t cut = end;
      while (cut > begin && pieces[cut].word == pieces[cut - 1].word) --cut;
      if (cut > begin) end = cut;
    }
    windows.emplace_back(begin, end);
    begin = end;
  }
  return windows;
}

}  // namespace bexlo::ml
