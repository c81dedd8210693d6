#pragma once
// BLIP image captioning (the "base" captioning model and its processor)
// written on libtorch from the published weights: a vision transformer over
// 16 x 16 patches, and a BERT-style text decoder that attends to the image
// through cross-attention and writes the caption greedily. No torch type
// crosses this header; only blip.cpp includes libtorch.
//
// A model folder holds the hub repository's files: model.safetensors,
// config.json, preprocessor_config.json and vocab.txt (tokenizer_config.json
// and special_tokens_map.json are read when present).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::ml {

// A model folder that cannot be read, or a network that cannot run on the
// input it was given; the message says which file or what.
class BlipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kBlipRepo = "Salesforce/blip-image-captioning-base";
// The files a model folder needs, in the order they are fetched.
inline const std::vector<std::string> kBlipFiles{
    "config.json",           "preprocessor_config.json", "vocab.txt",
    "tokenizer_config.json", "special_tokens_map.json",  "model.safetensors"};
inline constexpr const char* kBlipPrompt = "A detailed picture of";
inline constexpr int kBlipMaxNewTokens = 50;

// Interleaved 8-bit RGB, row by row.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;
};

// The network's shape; the defaults are the published base model's.
struct BlipShape {
  int vision_width = 768;
  int vision_layers = 12;
  int vision_heads = 12;
  int vision_intermediate = 3072;
  int image_size = 384;
  int patch_size = 16;
  double vision_eps = 1e-5;
  int text_width = 768;
  int text_layers = 12;
  int text_heads = 12;
  int text_intermediate = 3072;
  int vocab_size = 30524;
  int max_positions = 512;
  double text_eps = 1e-12;
  std::int64_t bos_id = 30522;
  std::int64_t sep_id = 102;
};

// A float tensor copied out of the network, row-major.
struct BlipTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

struct BlipGeneration {
  std::vector<std::int64_t> ids;    // the prompt's ids followed by the new ones (the end token included)
  std::vector<float> first_logits;  // the scores for the first new token
  bool ended = false;               // the end token was written (not cut by the limit)
};

// Sets libtorch's threads to settings::cpu_threads() (BEXLO_CPU_THREADS held
// between 1 and 4); a worker calls it at start, loading a model does too.
void set_blip_threads();

class BlipCaptioner {
 public:
  // Loads a model folder. libtorch's threads follow settings::cpu_threads().
  // Throws BlipError naming the file that is missing or wrong.
  explicit BlipCaptioner(const std::filesystem::path& folder);
  // A network of the given shape with random weights from `seed` and the
  // published processor settings, for benchmarks; it has no vocabulary, so
  // it takes ids (prompt_ids and decode are not available).
  static std::unique_ptr<BlipCaptioner> random(const BlipShape& shape, std::uint64_t seed);
  ~BlipCaptioner();
  BlipCaptioner(const BlipCaptioner&) = delete;
  BlipCaptioner& operator=(const BlipCaptioner&) = delete;

  const BlipShape& shape() const;
  int input_width() const;
  int input_height() const;

  // The processor: resized to the input size with its filter (bicubic as the
  // published one says, antialiased when shrinking as the imaging library the
  // processor uses does), then rescaled and normalised into planar float
  // values, channel by channel.
  RgbImage resize(const RgbImage& image) const;
  std::vector<float> pixel_values(const RgbImage& image) const;  // the image already at the input size

  // The vision transformer's last hidden state after its final layer norm,
  // shape {tokens, vision_width}.
  BlipTensor image_embeddings(const std::vector<float>& pixel_values);

  // The BOS id followed by the prompt's word pieces (the tokenizer's [CLS]
  // replaced by the BOS, its closing [SEP] left out).
  std::vector<std::int64_t> prompt_ids(const std::string& prompt) const;
  // Greedy decoding with a key/value cache: stops after the end token or
  // after max_new_tokens new tokens.
  BlipGeneration generate(const std::vector<float>& pixel_values, const std::vector<std::int64_t>& prompt_ids,
                          int max_new_tokens);
  // The ids as text without special tokens, word pieces joined.
  std::string decode(const std::vector<std::int64_t>& ids) const;

  // All of it: the picture's caption, prompt included, as the model wrote it.
  std::string caption(const RgbImage& image, const std::string& prompt = kBlipPrompt,
                      int max_new_tokens = kBlipMaxNewTokens);

 private:
  struct Impl;
  explicit BlipCaptioner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::ml
