#pragma once
// BERT's tokenizer: the basic step (control characters dropped, white space
// and punctuation split, ideographs set apart, optionally lower-cased and
// accents stripped) and then WordPiece's greedy longest match against a
// vocabulary file, one token a line. One class serves a cased vocabulary
// (nothing changed but splitting) and an uncased one (lower case, accents
// stripped), as the published models' tokenizer settings ask.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace bexlo::ml {

class VocabularyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WordPieceOptions {
  bool lower_case = false;
  // Unset: follows lower_case, as BERT's tokenizer does.
  std::optional<bool> strip_accents;
  // Longer words (in characters) become the unknown token whole.
  std::size_t max_chars_per_word = 100;
  // Tokens found whole in the text before any splitting (special tokens
  // such as "[SEP]" or added ones such as "[DEC]").
  std::vector<std::string> never_split;

  // do_lower_case and strip_accents from a tokenizer_config.json; missing
  // keys keep the defaults given. Throws VocabularyError on a file that is
  // not JSON.
  static WordPieceOptions from_config(const std::filesystem::path& tokenizer_config, WordPieceOptions defaults);
};

// One token of an encoding. Byte offsets point into the text given to
// encode(); special tokens added around it have begin == end == 0 and word -1.
struct WordPieceToken {
  std::int32_t id = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  // The index of the word (white-space and punctuation separated) the piece
  // belongs to; pieces of one word share it.
  int word = -1;
  bool special = false;
};

class WordPieceTokenizer {
 public:
  // Reads vocab.txt (UTF-8, one token a line, the line number is the id).
  // Throws VocabularyError when the file cannot be read or lacks "[UNK]".
  WordPieceTokenizer(const std::filesystem::path& vocab, WordPieceOptions options = {});
  // From tokens in id order (tests, generated vocabularies).
  WordPieceTokenizer(const std::vector<std::string>& tokens, WordPieceOptions options = {});

  // Adds a token after the vocabulary (as a model's added tokens are) and
  // returns its id, or the existing id when it is already known. A special
  // token is matched whole in the text and skipped by decode().
  std::int32_t add_token(const std::string& token, bool special = true);

  // The pieces of `text` with their offsets, without special tokens around.
  std::vector<WordPieceToken> tokenize(std::string_view text) const;
  // [CLS] pieces [SEP].
  std::vector<WordPieceToken> encode(std::string_view text) const;
  std::vector<std::int32_t> encode_ids(std::string_view text) const;

  // Tokens joined with spaces, "##" pieces glued to the one before, special
  // tokens skipped, and the spaces BERT's decoder removes before
  // punctuation (" ." -> ".", " ' " -> "'", " n't"...) removed.
  std::string decode(const std::vector<std::int32_t>& ids, bool skip_special = true) const;

  std::optional<std::int32_t> id_of(std::string_view token) const;
  // Throws std::out_of_range for an id outside the vocabulary.
  const std::string& token_of(std::int32_t id) const;
  std::size_t size() const { return tokens_.size(); }
  bool is_special(std::int32_t id) const;

  std::int32_t unk_id() const { return unk_; }
  std::int32_t cls_id() const { return cls_; }
  std::int32_t sep_id() const { return sep_; }
  std::int32_t pad_id() const { return pad_; }
  std::int32_t mask_id() const { return mask_; }
  const WordPieceOptions& options() const { return options_; }

 private:
  void index();
  void word_pieces(const std::u32string& word, const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                   int word_index, std::vector<WordPieceToken>& out) const;
  void basic_split(std::string_view text, std::size_t base, int& word_index, std::vector<WordPieceToken>& out) const;

  WordPieceOptions options_;
  std::vector<std::string> tokens_;
  std::unordered_map<std::string, std::int32_t> ids_;
  std::vector<bool> special_;
  std::int32_t unk_ = 0, cls_ = -1, sep_ = -1, pad_ = -1, mask_ = -1;
};

}  // namespace bexlo::ml
