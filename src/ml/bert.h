#pragma once
// A BERT token classifier (BertForTokenClassification) on libtorch, built
// from a hub model's own files: config.json (sizes, layer-norm epsilon, the
// activation, id2label), vocab.txt and tokenizer_config.json, and the weights
// as model.safetensors or pytorch_model.bin under the published tensor names
// ("bert.embeddings.word_embeddings.weight", "bert.encoder.layer.N....",
// "classifier.weight"). No torch type crosses this header.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ml/token_entities.h"
#include "ml/wordpiece.h"

namespace bexlo::ml {

// The model's files are missing, unreadable or do not fit together.
class BertLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// libtorch refused a forward pass.
class BertRunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BertFiles {
  std::filesystem::path config;            // config.json
  std::filesystem::path vocab;             // vocab.txt
  std::filesystem::path tokenizer_config;  // tokenizer_config.json; empty: cased defaults
  std::filesystem::path weights;           // model.safetensors or pytorch_model.bin
};

class BertTokenClassifier {
 public:
  // Loads onto the processor; libtorch's threads follow
  // settings::cpu_threads(). Throws BertLoadError naming what is wrong.
  explicit BertTokenClassifier(const BertFiles& files);
  ~BertTokenClassifier();
  BertTokenClassifier(const BertTokenClassifier&) = delete;
  BertTokenClassifier& operator=(const BertTokenClassifier&) = delete;

  // Raw scores for sequences of ids of equal length, with their attention
  // masks (1 for a token, 0 for padding): one row of labels().size() values
  // per token, sequences one after the other. Throws BertRunError, and
  // std::invalid_argument when the sizes disagree or a sequence is longer
  // than the model's positions.
  std::vector<float> logits(const std::vector<std::vector<std::int32_t>>& ids,
                            const std::vector<std::vector<std::int32_t>>& mask) const;

  // The entities of `text` (simple aggregation, words from `text` by
  // offsets). Input longer than the model's positions runs in several
  // windows split between words, never truncated.
  std::vector<TokenEntity> recognise(std::string_view text) const;

  // The labels in id order, from config.json's id2label.
  const std::vector<std::string>& labels() const;
  const WordPieceTokenizer& tokenizer() const;
  // Positions a window may hold, [CLS] and [SEP] included (at most 512).
  std::size_t max_tokens() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::ml
