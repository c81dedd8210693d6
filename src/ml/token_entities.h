#pragma once
// Word pieces labelled by a token classifier grouped into entities, as the
// hub's token-classification pipeline does with "simple" aggregation: each
// piece takes its most likely label, and adjacent pieces of one entity type
// join one entity unless the later one begins a new entity ("B-"). Labels
// without a "B-"/"I-" prefix continue the entity before them. Entities
// labelled "O" are left out.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/wordpiece.h"

namespace bexlo::ml {

struct TokenEntity {
  std::string group;      // the label without "B-"/"I-": "PER", "LOC", "ORG"
  float score = 0;        // the mean of its pieces' probabilities
  std::string word;       // the original text from its first piece to its last
  std::size_t begin = 0;  // byte offsets into that text
  std::size_t end = 0;
};

// `logits` holds one row of labels.size() values per token, tokens in order;
// special tokens are skipped. Throws std::invalid_argument when the sizes do
// not agree.
std::vector<TokenEntity> aggregate_simple(const std::vector<WordPieceToken>& tokens, const std::vector<float>& logits,
                                          const std::vector<std::string>& labels, std::string_view text);

// The pieces of a token sequence (no special tokens) cut into windows of at
// most `capacity` pieces, each cut at the start of a word when one lies in
// the window (a single word longer than a window is cut inside it).
// Returns the [begin, end) piece ranges.
std::vector<std::pair<std::size_t, std::size_t>> split_windows(const std::vector<WordPieceToken>& pieces,
                                                               std::size_t capacity);

}  // namespace bexlo::ml
