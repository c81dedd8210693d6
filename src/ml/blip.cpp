/*
 * Captions a picture on the processor: a vision transformer turns the pixels into embeddings, and
 * a text decoder attending to them writes the caption token by token. caption chains the steps:
 * resize, pixel_values, prompt_ids, generate and decode. Impl holds the sizes, the tokenizer and a
 * map of tensors by checkpoint name, which the network code looks up at each use. A captioner
 * comes from a model folder or from random; the latter has no tokenizer, so prompt_ids and decode
 * throw there. Both ways run resolve_head before check_shapes, which expects the output layer's
 * names to be present.
 */
#include "ml/blip.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/settings.h"
#include "ml/torch_support.h"
#include "ml/weights.h"
#include "ml/wordpiece.h"
#include "core/files.h"

namespace bexlo::ml {

namespace {

using Tensors = std::map<std::string, at::Tensor>;

std::string read_text(const std::filesystem::path& file) {
  auto text = files::try_read_file(file);
  if (!text) throw BlipError("Cannot read " + file.string());
  return std::move(*text);
}

Json read_json(const std::filesystem::path& file) {
  try {
    return Json::parse(read_text(file));
  } catch (const Json::exception& error) {
    throw BlipError(file.string() + " is not valid JSON: " + error.what());
  }
}

// The floating-point tensors of a weights file. F32 tensors borrow the
// mapped file's pages (the Weights object outlives them), so loading costs
// no second copy of the model in memory; narrower types are widened.
Tensors to_tensors(const Weights& weights) {
  Tensors tensors;
  for (const Tensor& t : weights.tensors()) {
    // Tensors of other types, such as integer ones, stay out of the map; asking for one later ends
    // in the error of Impl::get.
    if (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16 && t.dtype != DType::F64) continue;
    // from_blob wants a pointer to non-const memory. The network only reads its tensors, and code
    // that wrote to one in place would be writing to the mapped file's pages.
    void* first = const_cast<std::byte*>(t.bytes.data());
    // Only data that starts on a float boundary can be borrowed; an F32 tensor at an odd offset
    // takes the copying branch.
    if (t.dtype == DType::F32 && reinterpret_cast<std::uintptr_t>(first) % alignof(float) == 0) {
      tensors[t.name] = at::from_blob(first, t.shape, at::TensorOptions().dtype(at::kFloat));
    } else {
      const std::vector<float> values = t.to_float();
      // at::tensor copies the values, so the temporary vector may go at the end of this block.
      tensors[t.name] = at::tensor(values, at::kFloat).reshape(t.shape);
    }
  }
  return tensors;
}

// BLIP's tokenizer: BERT's, uncased, with the decoder's start token [DEC]
// and [ENC] added after the vocabulary as special tokens.
std::unique_ptr<WordPieceTokenizer> read_tokenizer(const std::filesystem::path& folder) {
  WordPieceOptions defaults;
  defaults.lower_case = true;
  const std::filesystem::path config = folder / "tokenizer_config.json";
  const WordPieceOptions options =
      std::filesystem::exists(config) ? WordPieceOptions::from_config(config, defaults) : defaults;
  auto tokenizer = std::make_unique<WordPieceTokenizer>(folder / "vocab.txt", options);
  // Listed first so that they are added first and in this order; the search in `add` drops a
  // repetition from the map file.
  std::vector<std::string> added{"[DEC]", "[ENC]"};
  if (std::filesystem::exists(folder / "special_tokens_map.json")) {
    const Json map = read_json(folder / "special_tokens_map.json");
    // An entry is the token itself or an object with its text under "content". Anything else
    // leaves `token` empty and is skipped.
    const auto add = [&added](const Json& entry) {
      std::string token;
      if (entry.is_string()) token = entry.get<std::string>();
      if (entry.is_object() && entry.contains("content") && entry["content"].is_string()) {
        token = entry["content"].get<std::string>();
      }
      if (!token.empty() && std::find(added.begin(), added.end(), token) == added.end()) added.push_back(token);
    };
    for (const auto& [key, value] : map.items()) {
      // A key may hold one token or a list of them.
      if (value.is_array()) {
        for (const Json& entry : value) add(entry);
      } else {
        add(value);
      }
    }
  }
  for (const std::string& token : added) tokenizer->add_token(token, true);
  return tokenizer;
}

// The initial values apply where the file has no such key. BlipCaptioner::random uses them as well
// and replaces only the width and height.
struct Processor {
  bool do_resize = true;
  int width = 384;
  int height = 384;
  int resample = 3;  // the imaging library's code: 2 bilinear, 3 bicubic
  bool do_rescale = true;
  double rescale_factor = 1.0 / 255.0;
  bool do_normalize = true;
  std::array<double, 3> mean{0.48145466, 0.4578275, 0.40821073};
  std::array<double, 3> std{0.26862954, 0.26130258, 0.27577711};
};

Processor read_processor(const std::filesystem::path& file) {
  const Json config = read_json(file);
  Processor p;
  try {
    p.do_resize = config.value("do_resize", true);
    if (config.contains("size")) {
      const Json& size = config["size"];
      // A single integer means a square. An object must hold both "width" and "height", since at()
      // throws when one is absent.
      if (size.is_number_integer()) {
        p.width = p.height = size.get<int>();
      } else {
        p.width = size.at("width").get<int>();
        p.height = size.at("height").get<int>();
      }
    }
    p.resample = config.value("resample", 3);
    p.do_rescale = config.value("do_rescale", true);
    p.rescale_factor = config.value("rescale_factor", 1.0 / 255.0);
    p.do_normalize = config.value("do_normalize", true);
    if (config.contains("image_mean")) {
      const auto mean = config["image_mean"].get<std::vector<double>>();
      // Checked before the copy, which would otherwise write past the three-element array or leave
      // part of it at the defaults.
      if (mean.size() != 3) throw BlipError(file.string() + ": image_mean needs three values");
      std::copy(mean.begin(), mean.end(), p.mean.begin());
    }
    if (config.contains("image_std")) {
      const auto std = config["image_std"].get<std::vector<double>>();
      if (std.size() != 3) throw BlipError(file.string() + ": image_std needs three values");
      std::copy(std.begin(), std.end(), p.std.begin());
    }
  } catch (const Json::exception& error) {
    throw BlipError(file.string() + ": " + error.what());
  }
  // The upper bound also limits what resize and pixel_values allocate for a picture.
  if (p.width <= 0 || p.height <= 0 || p.width > 4096 || p.height > 4096) {
    throw BlipError(file.string() + ": the input size is out of range");
  }
  // filter_value knows these two filters only and treats whatever is not 2 as bicubic.
  if (p.resample != 2 && p.resample != 3) {
    throw BlipError(file.string() + ": resample filter " + std::to_string(p.resample) + " is not supported");
  }
  return p;
}

BlipShape read_shape(const std::filesystem::path& file) {
  const Json config = read_json(file);
  BlipShape s;
  try {
    // An absent section becomes an empty object, so each of its fields falls back to its default.
    const Json vision = config.value("vision_config", Json::object());
    const Json text = config.value("text_config", Json::object());
    // Absent fields take the library defaults the published configuration relies on.
    s.vision_width = vision.value("hidden_size", 768);
    s.vision_layers = vision.value("num_hidden_layers", 12);
    s.vision_heads = vision.value("num_attention_heads", 12);
    s.vision_intermediate = vision.value("intermediate_size", 3072);
    s.image_size = vision.value("image_size", 384);
    s.patch_size = vision.value("patch_size", 16);
    s.vision_eps = vision.value("layer_norm_eps", 1e-5);
    s.text_width = text.value("hidden_size", 768);
    s.text_layers = text.value("num_hidden_layers", 12);
    // The default differs from the vision side's 12: 768 / 8 gives text heads of 96 values, 768 /
    // 12 vision heads of 64.
    s.text_heads = text.value("num_attention_heads", 8);
    s.text_intermediate = text.value("intermediate_size", 3072);
    s.vocab_size = text.value("vocab_size", 30524);
    s.max_positions = text.value("max_position_embeddings", 512);
    s.text_eps = text.value("layer_norm_eps", 1e-12);
    s.bos_id = text.value("bos_token_id", 30522);
    s.sep_id = text.value("sep_token_id", 102);
    const std::string act_v = vision.value("hidden_act", "gelu");
    const std::string act_t = text.value("hidden_act", "gelu");
    // The network calls gelu directly, so another activation has to be refused here; run anyway,
    // it would give wrong captions without an error.
    if (act_v != "gelu" || act_t != "gelu") throw BlipError(file.string() + ": only the gelu activation is supported");
  } catch (const Json::exception& error) {
    throw BlipError(file.string() + ": " + error.what());
  }
  // The tests for zero stand before the remainders, which would otherwise divide by zero.
  // patch_size is a divisor too, in the patch count of check_shapes.
  if (s.vision_heads <= 0 || s.vision_width % s.vision_heads != 0 || s.text_heads <= 0 ||
      s.text_width % s.text_heads != 0 || s.patch_size <= 0) {
    throw BlipError(file.string() + ": the widths do not divide into the attention heads");
  }
  return s;
}

// The imaging library's resampling weights along one axis: the filter
// stretched by the shrink factor so that shrinking averages (antialiasing).
struct AxisWeights {
  // For output position x, first[x] is the first input position read and count[x] how many are
  // read. Row x begins at weights[x * stride]; the places after its count stay 0.
  std::vector<int> first;
  std::vector<int> count;
  std::vector<double> weights;  // count.size() rows of `stride` weights
  int stride = 0;
};

double filter_value(int resample, double x) {
  x = std::fabs(x);
  if (resample == 2) return x < 1.0 ? 1.0 - x : 0.0;
  // Cubic convolution: 1 at distance 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2 on. A
  // point halfway between two inputs thus gets 2 * (0.5625 - 0.0625) = 1 in total.
  constexpr double a = -0.5;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// From 8 to 4 with the bilinear filter, scale and support are 2 and the stride is 5. Output 1 is
// centred at 3.0 and reads inputs 1 to 4 with raw weights 0.25, 0.75, 0.75 and 0.25, which become
// 1/8, 3/8, 3/8 and 1/8 after division by their sum.
AxisWeights axis_weights(int in_size, int out_size, int resample) {
  const double support_1 = resample == 2 ? 1.0 : 2.0;
  const double scale = static_cast<double>(in_size) / out_size;
  // Never below 1: when enlarging, the filter keeps its own width and interpolates between
  // neighbours.
  const double filter_scale = std::max(scale, 1.0);
  const double support = support_1 * filter_scale;
  AxisWeights w;
  w.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  w.weights.assign(static_cast<std::size_t>(out_size) * w.stride, 0.0);
  for (int out = 0; out < out_size; ++out) {
    // Pixel centres lie at half positions, so at scale 2 output 0 is centred at 1.0, the border
    // between inputs 0 and 1. The 0.5 in the distance below is the same offset on the input side.
    const double center = (out + 0.5) * scale;
    // The window is cut off at the picture's edges, so border outputs read fewer inputs than the
    // others.
    int lo = static_cast<int>(center - support + 0.5);
    if (lo < 0) lo = 0;
    int hi = static_cast<int>(center + support + 0.5);
    if (hi > in_size) hi = in_size;
    const int n = std::min(hi - lo, w.stride);
    double total = 0.0;
    double* row = &w.weights[static_cast<std::size_t>(out) * w.stride];
    for (int i = 0; i < n; ++i) {
      row[i] = filter_value(resample, (i + lo - center + 0.5) / filter_scale);
      total += row[i];
    }
    // Makes the weights sum to 1, also where the window was cut, so that an evenly coloured area
    // keeps its brightness up to the border.
    if (total != 0.0) {
      for (int i = 0; i < n; ++i) row[i] /= total;
    }
    w.first.push_back(lo);
    w.count.push_back(n);
  }
  return w;
}

at::Tensor exact_gelu(const at::Tensor& x) { return at::gelu(x); }

}  // namespace

struct BlipCaptioner::Impl {
  BlipShape shape;
  Processor processor;
  // Null in a network made by random.
  std::unique_ptr<WordPieceTokenizer> tokenizer;
  // Members are destroyed in reverse order of declaration, so the tensors are gone before the
  // mapping they point into.
  std::unique_ptr<Weights> weights;  // before the tensors that borrow its pages
  Tensors tensors;

  const at::Tensor& get(const std::string& name) const {
    const auto found = tensors.find(name);
    if (found == tensors.end()) throw BlipError("The model's weights have no tensor " + name);
    return found->second;
  }

  void expect(const std::string& name, std::vector<std::int64_t> sizes) const {
    const at::Tensor& t = get(name);
    if (t.sizes().vec() != sizes) {
      std::ostringstream why;
      why << "The model's tensor " << name << " has shape " << t.sizes() << ", not " << at::IntArrayRef(sizes);
      throw BlipError(why.str());
    }
  }

  at::Tensor linear(const at::Tensor& x, const std::string& name) const {
    return at::linear(x, get(name + ".weight"), get(name + ".bias"));
  }

  // Normalises over the last dimension and takes its width from x, so the vision and text parts
  // can share it.
  at::Tensor norm(const at::Tensor& x, const std::string& name, double eps) const {
    return at::layer_norm(x, {x.size(-1)}, get(name + ".weight"), get(name + ".bias"), eps);
  }

  // The tied output layer: the checkpoint may store it, or leave it to the
  // word embeddings it is tied to; its bias is stored once for both names.
  void resolve_head() {
    const std::string decoder = "text_decoder.cls.predictions.decoder.";
    if (!tensors.count(decoder + "weight")) {
      // Assigning a tensor shares its storage, so the tied matrix takes no second copy. The
      // reference from get stays valid during the insertion because std::map does not move its
      // nodes.
      tensors[decoder + "weight"] = get("text_decoder.bert.embeddings.word_embeddings.weight");
    }
    if (!tensors.count(decoder + "bias")) tensors[decoder + "bias"] = get("text_decoder.cls.predictions.bias");
  }

  // Compares the sizes that follow from the configuration with the tensors at load time, so that
  // files of two different models fail with a tensor's name before a picture is processed.
  void check_shapes() const {
    const BlipShape& s = shape;
    const std::int64_t v = s.vision_width;
    // A picture of 384 with patches of 16 has 24 * 24 = 576 patches; the position table needs 577
    // rows, one more for the class token.
    const std::int64_t patches = (s.image_size / s.patch_size) * (s.image_size / s.patch_size);
    expect("vision_model.embeddings.class_embedding", {1, 1, v});
    expect("vision_model.embeddings.patch_embedding.weight", {v, 3, s.patch_size, s.patch_size});
    expect("vision_model.embeddings.position_embedding", {1, patches + 1, v});
    for (int i = 0; i < s.vision_layers; ++i) {
      const std::string pre = "vision_model.encoder.layers." + std::to_string(i);
      // Query, key and value share one matrix, hence three times the width in rows: 2304 for a
      // width of 768.
      expect(pre + ".self_attn.qkv.weight", {3 * v, v});
      expect(pre + ".self_attn.projection.weight", {v, v});
      expect(pre + ".mlp.fc1.weight", {s.vision_intermediate, v});
      expect(pre + ".mlp.fc2.weight", {v, s.vision_intermediate});
      (void)get(pre + ".layer_norm1.weight");
      (void)get(pre + ".layer_norm2.weight");
    }
    (void)get("vision_model.post_layernorm.weight");
    const std::int64_t h = s.text_width;
    expect("text_decoder.bert.embeddings.word_embeddings.weight", {s.vocab_size, h});
    expect("text_decoder.bert.embeddings.position_embeddings.weight", {s.max_positions, h});
    for (int i = 0; i < s.text_layers; ++i) {
      const std::string pre = "text_decoder.bert.encoder.layer." + std::to_string(i);
      expect(pre + ".attention.self.query.weight", {h, h});
      // Cross-attention reads the picture, so keys and values take the vision width in and give
      // the text width out.
      expect(pre + ".crossattention.self.key.weight", {h, v});
      expect(pre + ".crossattention.self.value.weight", {h, v});
      expect(pre + ".intermediate.dense.weight", {s.text_intermediate, h});
      expect(pre + ".output.dense.weight", {h, s.text_intermediate});
    }
    expect("text_decoder.cls.predictions.decoder.weight", {s.vocab_size, h});
    expect("text_decoder.cls.predictions.decoder.bias", {s.vocab_size});
  }

  at::Tensor vision(const at::Tensor& pixels) const {  // pixels {1, 3, H, W}
    const BlipShape& s = shape;
    // Kernel and stride both equal the patch size, so the picture is cut into patches without
    // overlap and each is projected once.
    at::Tensor x = at::conv2d(pixels, get("vision_model.embeddings.patch_embedding.weight"),
                              get("vision_model.embeddings.patch_embedding.bias"), {s.patch_size, s.patch_size});
    x = x.flatten(2).transpose(1, 2);  // {1, patches, width}
    // The class token comes first, matching the order of the position table: patch i sits in row i
    // + 1.
    x = at::cat({get("vision_model.embeddings.class_embedding").expand({1, 1, s.vision_width}), x}, 1);
    const at::Tensor& positions = get("vision_model.embeddings.position_embedding");
    // The table's size follows config.json, but the picture's size comes from
    // preprocessor_config.json; this is where the two are compared.
    if (x.size(1) != positions.size(1)) {
      throw BlipError("The picture gives " + std::to_string(x.size(1)) + " tokens, the model has positions for " +
                      std::to_string(positions.size(1)));
    }
    x = x + positions;
    const std::int64_t heads = s.vision_heads;
    const std::int64_t d = s.vision_width / heads;
    const std::int64_t n = x.size(1);
    for (int i = 0; i < s.vision_layers; ++i) {
      const std::string pre = "vision_model.encoder.layers." + std::to_string(i);
      // Here normalisation comes before each sublayer and the residual carries the unnormalised x.
      // The text decoder does it the other way round, so code cannot simply be shared between
      // them.
      at::Tensor h = norm(x, pre + ".layer_norm1", s.vision_eps);
      // qkv rows: all query heads, then all key heads, then all value heads.
      at::Tensor qkv = linear(h, pre + ".self_attn.qkv").reshape({1, n, 3, heads, d}).permute({2, 0, 3, 1, 4});
      // qkv[0], qkv[1] and qkv[2] are the queries, keys and values, each {1, heads, n, d}. There
      // is no mask: each token attends to the whole picture.
      at::Tensor scores = at::matmul(qkv[0], qkv[1].transpose(-1, -2)) / std::sqrt(static_cast<double>(d));
      at::Tensor context = at::matmul(at::softmax(scores, -1), qkv[2]).permute({0, 2, 1, 3}).reshape({1, n, -1});
      x = x + linear(context, pre + ".self_attn.projection");
      h = norm(x, pre + ".layer_norm2", s.vision_eps);
      x = x + linear(exact_gelu(linear(h, pre + ".mlp.fc1")), pre + ".mlp.fc2");
    }
    // The result is {1, patches + 1, width}, the class token included, and goes in full to the
    // decoder's cross-attention.
    return norm(x, "vision_model.post_layernorm", s.vision_eps);
  }

  // {1, n, width} -> {1, heads, n, d}
  at::Tensor split_heads(const at::Tensor& x) const {
    // The width is split before the swap; reshaping straight to {1, heads, n, d} would mix values
    // of different tokens.
    const std::int64_t heads = shape.text_heads;
    return x.reshape({1, x.size(1), heads, shape.text_width / heads}).transpose(1, 2);
  }

  // One entry per text layer. The self-attention tensors grow along dimension 2 with each step,
  // while the cross-attention ones depend on the picture alone and are filled once. A cache
  // therefore belongs to a single picture and a single generation.
  struct Cache {
    std::vector<at::Tensor> self_k, self_v, cross_k, cross_v;
  };

  // The decoder over `ids` placed after the cached positions; appends their
  // keys and values to the cache; returns the scores of the last position.
  at::Tensor decode_step(const at::Tensor& ids, const at::Tensor& image, Cache& cache) const {
    const BlipShape& s = shape;
    // The number of positions already decoded. A prompt of 4 tokens runs with past 0 and n 4, the
    // step after it with past 4 and n 1.
    const std::int64_t past = cache.self_k.empty() ? 0 : cache.self_k[0].size(2);
    const std::int64_t n = ids.size(0);
    // Position rows past to past + n - 1 are read next, and the table ends at max_positions.
    if (past + n > s.max_positions) throw BlipError("The caption is longer than the model's positions");
    const std::string emb = "text_decoder.bert.embeddings.";
    at::Tensor x = at::embedding(get(emb + "word_embeddings.weight"), ids) +
                   get(emb + "position_embeddings.weight").narrow(0, past, n);
    x = norm(x.unsqueeze(0), emb + "LayerNorm", s.text_eps);
    const double scale = 1.0 / std::sqrt(static_cast<double>(s.text_width / s.text_heads));
    // Each new position sees every cached one and the new ones up to itself.
    at::Tensor causal = at::ones({n, past + n}, at::kBool).triu(past + 1);
    // Taken before the resize below, because the loop still needs to know that the cross-attention
    // entries are unfilled once the vectors have their size.
    const bool first = cache.cross_k.empty();
    if (first) {
      cache.self_k.resize(s.text_layers), cache.self_v.resize(s.text_layers);
      cache.cross_k.resize(s.text_layers), cache.cross_v.resize(s.text_layers);
    }
    // Undoes split_heads: the heads go back behind the positions and are joined to the full text
    // width.
    const auto merge = [&](const at::Tensor& context) { return context.transpose(1, 2).reshape({1, n, s.text_width}); };
    for (int i = 0; i < s.text_layers; ++i) {
      const std::string pre = "text_decoder.bert.encoder.layer." + std::to_string(i);
      auto& sk = cache.self_k[static_cast<std::size_t>(i)];
      auto& sv = cache.self_v[static_cast<std::size_t>(i)];
      at::Tensor k = split_heads(linear(x, pre + ".attention.self.key"));
      at::Tensor v = split_heads(linear(x, pre + ".attention.self.value"));
      // Extended before the scores are computed, so a new token attends to itself as well as to
      // the past. The references write straight into the cache for the next step.
      sk = sk.defined() ? at::cat({sk, k}, 2) : k;
      sv = sv.defined() ? at::cat({sv, v}, 2) : v;
      at::Tensor q = split_heads(linear(x, pre + ".attention.self.query"));
      at::Tensor scores = at::matmul(q, sk.transpose(-1, -2)) * scale;
      // True marks what a position may not see. With past 0 and n 3, row 0 hides columns 1 and 2,
      // row 1 hides column 2 and row 2 hides nothing; a single token after a cache hides nothing.
      // Minus infinity becomes a weight of 0, and as each row keeps at least its own position the
      // softmax stays defined.
      scores = scores.masked_fill(causal, -std::numeric_limits<float>::infinity());
      at::Tensor context = merge(at::matmul(at::softmax(scores, -1), sv));
      x = norm(linear(context, pre + ".attention.output.dense") + x, pre + ".attention.output.LayerNorm", s.text_eps);

      auto& ck = cache.cross_k[static_cast<std::size_t>(i)];
      auto& cv = cache.cross_v[static_cast<std::size_t>(i)];
      // The picture does not change between steps, so its keys and values are projected once and
      // later steps only add queries.
      if (first) {
        ck = split_heads(linear(image, pre + ".crossattention.self.key"));
        cv = split_heads(linear(image, pre + ".crossattention.self.value"));
      }
      q = split_heads(linear(x, pre + ".crossattention.self.query"));
      // No mask here: each text position may look at the entire picture.
      context = merge(at::matmul(at::softmax(at::matmul(q, ck.transpose(-1, -2)) * scale, -1), cv));
      x = norm(linear(context, pre + ".crossattention.output.dense") + x, pre + ".crossattention.output.LayerNorm",
               s.text_eps);

      at::Tensor inter = exact_gelu(linear(x, pre + ".intermediate.dense"));
      x = norm(linear(inter, pre + ".output.dense") + x, pre + ".output.LayerNorm", s.text_eps);
    }
    // Only the last position predicts the next token, so the product with the whole vocabulary is
    // made for one row even when a long prompt goes in.
    at::Tensor h = x.select(1, n - 1);  // {1, width}
    h = norm(exact_gelu(linear(h, "text_decoder.cls.predictions.transform.dense")),
             "text_decoder.cls.predictions.transform.LayerNorm", s.text_eps);
    return linear(h, "text_decoder.cls.predictions.decoder").squeeze(0);
  }

  // Borrows the caller's vector instead of copying it, so that vector has to stay alive and
  // unchanged until vision has run.
  at::Tensor pixels_tensor(const std::vector<float>& values) const {
    const std::int64_t expected = 3LL * processor.height * processor.width;
    if (static_cast<std::int64_t>(values.size()) != expected) {
      throw BlipError("The pixel values do not match the model's input size");
    }
    return at::from_blob(const_cast<float*>(values.data()), {1, 3, processor.height, processor.width}, at::kFloat);
  }
};

void set_blip_threads() { set_torch_threads(); }

BlipCaptioner::BlipCaptioner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BlipCaptioner::BlipCaptioner(const std::filesystem::path& folder) : impl_(std::make_unique<Impl>()) {
  set_torch_threads();
  // Looked for up front so that the message names the absent file. tokenizer_config.json and
  // special_tokens_map.json are not listed because read_tokenizer does without them.
  for (const char* name : {"config.json", "preprocessor_config.json", "vocab.txt", "model.safetensors"}) {
    if (!std::filesystem::exists(folder / name))
      throw BlipError("The captioning model's file is missing: " + (folder / name).string());
  }
  impl_->shape = read_shape(folder / "config.json");
  impl_->processor = read_processor(folder / "preprocessor_config.json");
  try {
    impl_->tokenizer = read_tokenizer(folder);
    impl_->weights = std::make_unique<Weights>(Weights::load(folder / "model.safetensors"));
  } catch (const VocabularyError& error) {
    throw BlipError(error.what());
  } catch (const WeightsError& error) {
    throw BlipError(error.what());
  }
  c10::InferenceMode guard;
  // The weights must already be in their final place in impl_, since F32 tensors point into them.
  impl_->tensors = to_tensors(*impl_->weights);
  try {
    impl_->resolve_head();
    impl_->check_shapes();
  } catch (const BlipError& error) {
    // Either file may be the one that does not belong: name both.
    throw BlipError((folder / "model.safetensors").string() + " (sizes from " + (folder / "config.json").string() +
                    "): " + error.what());
  }
}

// Builds a network of the given shape without any files. All draws come from one generator in a
// fixed order, so a seed repeats its weights, and an added or moved draw changes those that
// follow.
std::unique_ptr<BlipCaptioner> BlipCaptioner::random(const BlipShape& shape, std::uint64_t seed) {
  set_torch_threads();
  auto impl = std::make_unique<Impl>();
  impl->shape = shape;
  impl->processor.width = impl->processor.height = shape.image_size;
  c10::InferenceMode guard;
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  const auto random = [&](std::vector<std::int64_t> sizes, double std) {
    return at::normal(0.0, std, sizes, generator);
  };
  Tensors& t = impl->tensors;
  const auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in) {
    // A deviation of 1 / sqrt(in), about 0.036 for 768 inputs, keeps the sum over all inputs at
    // roughly the spread of a single one.
    t[name + ".weight"] = random({out, in}, 1.0 / std::sqrt(static_cast<double>(in)));
    t[name + ".bias"] = random({out}, 0.02);
  };
  // Gain 1 and offset 0 leave plain normalisation; no random numbers are drawn.
  const auto norm = [&](const std::string& name, std::int64_t width) {
    t[name + ".weight"] = at::ones({width});
    t[name + ".bias"] = at::zeros({width});
  };
  const std::int64_t v = shape.vision_width;
  const std::int64_t patches = (shape.image_size / shape.patch_size) * (shape.image_size / shape.patch_size);
  t["vision_model.embeddings.class_embedding"] = random({1, 1, v}, 0.02);
  t["vision_model.embeddings.patch_embedding.weight"] = random({v, 3, shape.patch_size, shape.patch_size}, 0.02);
  t["vision_model.embeddings.patch_embedding.bias"] = random({v}, 0.02);
  t["vision_model.embeddings.position_embedding"] = random({1, patches + 1, v}, 0.02);
  for (int i = 0; i < shape.vision_layers; ++i) {
    const std::string pre = "vision_model.encoder.layers." + std::to_string(i);
    linear(pre + ".self_attn.qkv", 3 * v, v);
    linear(pre + ".self_attn.projection", v, v);
    norm(pre + ".layer_norm1", v);
    linear(pre + ".mlp.fc1", shape.vision_intermediate, v);
    linear(pre + ".mlp.fc2", v, shape.vision_intermediate);
    norm(pre + ".layer_norm2", v);
  }
  norm("vision_model.post_layernorm", v);
  const std::int64_t h = shape.text_width;
  t["text_decoder.bert.embeddings.word_embeddings.weight"] = random({shape.vocab_size, h}, 0.02);
  t["text_decoder.bert.embeddings.position_embeddings.weight"] = random({shape.max_positions, h}, 0.02);
  norm("text_decoder.bert.embeddings.LayerNorm", h);
  for (int i = 0; i < shape.text_layers; ++i) {
    const std::string pre = "text_decoder.bert.encoder.layer." + std::to_string(i);
    for (const char* part : {".attention", ".crossattention"}) {
      // Only keys and values of the cross-attention take the vision width; its queries come from
      // the text.
      const std::int64_t kv = std::string(part) == ".attention" ? h : v;
      linear(pre + part + ".self.query", h, h);
      linear(pre + part + ".self.key", h, kv);
      linear(pre + part + ".self.value", h, kv);
      linear(pre + part + ".output.dense", h, h);
      norm(pre + part + ".output.LayerNorm", h);
    }
    linear(pre + ".intermediate.dense", shape.text_intermediate, h);
    linear(pre + ".output.dense", h, shape.text_intermediate);
    norm(pre + ".output.LayerNorm", h);
  }
  linear("text_decoder.cls.predictions.transform.dense", h, h);
  norm("text_decoder.cls.predictions.transform.LayerNorm", h);
  t["text_decoder.cls.predictions.bias"] = random({shape.vocab_size}, 0.02);
  // No decoder matrix was made above, so this ties the output layer to the word embeddings, as for
  // a checkpoint that leaves it out.
  impl->resolve_head();
  impl->check_shapes();
  return std::unique_ptr<BlipCaptioner>(new BlipCaptioner(std::move(impl)));
}

BlipCaptioner::~BlipCaptioner() = default;

const BlipShape& BlipCaptioner::shape() const { return impl_->shape; }
int BlipCaptioner::input_width() const { return impl_->processor.width; }
int BlipCaptioner::input_height() const { return impl_->processor.height; }

RgbImage BlipCaptioner::resize(const RgbImage& image) const {
  const Processor& p = impl_->processor;
  // The loops below index the bytes without further checks, so the buffer must hold exactly three
  // bytes per pixel.
  if (image.width <= 0 || image.height <= 0 ||
      image.data.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    throw BlipError("The picture's pixels do not match its size");
  }
  // With do_resize off, a picture of another size passes through unchanged and is then refused by
  // pixel_values.
  if (!p.do_resize || (image.width == p.width && image.height == p.height)) return image;
  // Horizontal pass, then vertical, in floating point; rounded once at the end.
  const AxisWeights across = axis_weights(image.width, p.width, p.resample);
  const AxisWeights down = axis_weights(image.height, p.height, p.resample);
  // Only the width has changed after the first pass: a 640 by 480 picture going to 384 by 384 is
  // held here as 480 rows of 384 pixels. Doubles keep the fractions and the negative values for
  // the second pass.
  std::vector<double> wide(static_cast<std::size_t>(image.height) * p.width * 3, 0.0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const double* w = &across.weights[static_cast<std::size_t>(x) * across.stride];
      for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int i = 0; i < across.count[x]; ++i) {
          sum += w[i] * image.data[(static_cast<std::size_t>(y) * image.width + across.first[x] + i) * 3 + c];
        }
        wide[(static_cast<std::size_t>(y) * p.width + x) * 3 + c] = sum;
      }
    }
  }
  RgbImage out{p.width, p.height, std::vector<std::uint8_t>(static_cast<std::size_t>(p.width) * p.height * 3)};
  for (int y = 0; y < p.height; ++y) {
    const double* w = &down.weights[static_cast<std::size_t>(y) * down.stride];
    for (int x = 0; x < p.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double sum = 0.0;
        for (int i = 0; i < down.count[y]; ++i) {
          sum += w[i] * wide[(static_cast<std::size_t>(down.first[y] + i) * p.width + x) * 3 + c];
        }
        // Bicubic weights can be negative, so a sum may leave the byte range: 259.7 becomes 255
        // and -3.2 becomes 0. Without the clamp the conversion of such a value would be undefined.
        out.data[(static_cast<std::size_t>(y) * p.width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::floor(sum + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::vector<float> BlipCaptioner::pixel_values(const RgbImage& image) const {
  const Processor& p = impl_->processor;
  if (image.width != p.width || image.height != p.height ||
      image.data.size() != static_cast<std::size_t>(p.width) * p.height * 3) {
    throw BlipError("The picture is not at the model's input size");
  }
  // The picture stores its channels interleaved, the convolution wants them as three planes: byte
  // i * 3 + c goes to place c * plane + i.
  const std::size_t plane = static_cast<std::size_t>(p.width) * p.height;
  std::vector<float> values(plane * 3);
  for (std::size_t i = 0; i < plane; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      double value = image.data[i * 3 + c];
      if (p.do_rescale) value *= p.rescale_factor;
      // The mean and deviation refer to rescaled values: with the default settings a byte of 255
      // in the first channel becomes (1 - 0.48145466) / 0.26862954, about 1.93.
      if (p.do_normalize) value = (value - p.mean[c]) / p.std[c];
      values[c * plane + i] = static_cast<float>(value);
    }
  }
  return values;
}

BlipTensor BlipCaptioner::image_embeddings(const std::vector<float>& pixel_values) {
  c10::InferenceMode guard;
  // Without the batch dimension the shape is {patches + 1, width}. contiguous is needed because
  // the values are copied through a plain pointer.
  const at::Tensor embeds = impl_->vision(impl_->pixels_tensor(pixel_values)).squeeze(0).contiguous();
  BlipTensor out;
  out.shape = embeds.sizes().vec();
  out.data.assign(embeds.data_ptr<float>(), embeds.data_ptr<float>() + embeds.numel());
  return out;
}

std::vector<std::int64_t> BlipCaptioner::prompt_ids(const std::string& prompt) const {
  if (!impl_->tokenizer) throw BlipError("This network has no vocabulary");
  // The start token leads and no closing token follows, so the decoder continues the prompt
  // instead of treating it as finished.
  std::vector<std::int64_t> ids{impl_->shape.bos_id};
  for (const WordPieceToken& token : impl_->tokenizer->tokenize(prompt)) ids.push_back(token.id);
  return ids;
}

// Greedy decoding: the highest score wins at each step, so the same pixels and prompt follow the
// same path without any random choice.
BlipGeneration BlipCaptioner::generate(const std::vector<float>& pixel_values,
                                       const std::vector<std::int64_t>& prompt_ids, int max_new_tokens) {
  if (prompt_ids.empty()) throw BlipError("The prompt has no tokens");
  for (const std::int64_t id : prompt_ids) {
    if (id < 0 || id >= impl_->shape.vocab_size) throw BlipError("A prompt token is outside the vocabulary");
  }
  c10::InferenceMode guard;
  // Encoded once; each step reuses it through the cache.
  const at::Tensor image = impl_->vision(impl_->pixels_tensor(pixel_values));
  Impl::Cache cache;
  BlipGeneration out;
  // The result starts with the prompt's ids. With max_new_tokens at 0 the loop does not run, so
  // they come back alone and first_logits is not filled.
  out.ids = prompt_ids;
  // The first step takes the whole prompt at once; later ones pass only the newest token, since
  // the cache holds the rest.
  at::Tensor step = at::tensor(prompt_ids, at::kLong);
  for (int produced = 0; produced < max_new_tokens; ++produced) {
    const at::Tensor logits = impl_->decode_step(step, image, cache);
    // The scores for the first token after the prompt, one per row of the vocabulary.
    if (produced == 0) out.first_logits.assign(logits.data_ptr<float>(), logits.data_ptr<float>() + logits.numel());
    const std::int64_t next = logits.argmax().item<std::int64_t>();
    out.ids.push_back(next);
    // The closing token has already been appended to the ids at this point. `ended` tells a
    // caption that finished by itself from one stopped by max_new_tokens.
    if (next == impl_->shape.sep_id) {
      out.ended = true;
      break;
    }
    step = at::tensor(std::vector<std::int64_t>{next}, at::kLong);
  }
  return out;
}

std::string BlipCaptioner::decode(const std::vector<std::int64_t>& ids) const {
  if (!impl_->tokenizer) throw BlipError("This network has no vocabulary");
  std::vector<std::int32_t> known;
  for (const std::int64_t id : ids) {
    // The model's rows past the tokenizer's tokens are unused special slots.
    if (id >= 0 && id < static_cast<std::int64_t>(impl_->tokenizer->size()))
      known.push_back(static_cast<std::int32_t>(id));
  }
  return impl_->tokenizer->decode(known, true);
}

std::string BlipCaptioner::caption(const RgbImage& image, const std::string& prompt, int max_new_tokens) {
  // Kept in a named variable because the network borrows this buffer while it encodes the picture.
  const std::vector<float> pixels = pixel_values(resize(image));
  // generate returns the prompt's ids along with the new ones, so the prompt is decoded as part of
  // the caption.
  return decode(generate(pixels, prompt_ids(prompt), max_new_tokens).ids);
}

}  // namespace bexlo::ml
