/*
 * Runs a BERT token classifier on the processor and turns text into labelled entities. The
 * constructor reads the configuration, then the vocabulary, then the weights, and checks each step
 * against the sizes found before it. recognise cuts the text into word pieces, groups them into
 * windows that fit the model's positions, sends each window through logits and hands the collected
 * rows to aggregate_simple. logits checks its input and flattens it into one batch for
 * Impl::forward, which holds the network itself. After construction the methods only read the
 * model's state.
 */
#include "ml/bert.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.h"
#include "core/settings.h"
#include "ml/torch_support.h"
#include "ml/weights.h"

namespace bexlo::ml {

namespace {

// GeluTanh is the tanh approximation of Gelu; its values differ slightly from the exact form, so
// the two are not interchangeable for a given set of weights.
enum class Activation { Gelu, GeluTanh, Relu };

// A key absent from the configuration keeps the initial value given here. vocab stays 0 in that
// case, and the constructor then takes the tokenizer's size instead.
struct Config {
  std::int64_t hidden = 768;
  std::int64_t layers = 12;
  std::int64_t heads = 12;
  std::int64_t intermediate = 3072;
  std::int64_t positions = 512;
  std::int64_t vocab = 0;
  std::int64_t type_vocab = 2;
  double eps = 1e-12;
  Activation activation = Activation::Gelu;
  // Indexed by label id; its size is also the output width of the classifier layer.
  std::vector<std::string> labels;
};

Json read_json(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw BertLoadError("cannot read " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  try {
    return Json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    throw BertLoadError(file.string() + " is not JSON: " + e.what());
  }
}

Config read_config(const std::filesystem::path& file) {
  const Json j = read_json(file);
  Config c;
  try {
    // value() returns the fallback for an absent key but throws for one of the wrong type, which
    // the handler below turns into a BertLoadError.
    c.hidden = j.value("hidden_size", c.hidden);
    c.layers = j.value("num_hidden_layers", c.layers);
    c.heads = j.value("num_attention_heads", c.heads);
    c.intermediate = j.value("intermediate_size", c.intermediate);
    c.positions = j.value("max_position_embeddings", c.positions);
    c.vocab = j.value("vocab_size", c.vocab);
    c.type_vocab = j.value("type_vocab_size", c.type_vocab);
    c.eps = j.value("layer_norm_eps", c.eps);
    const std::string act = j.value("hidden_act", std::string("gelu"));
    if (act == "gelu") {
      c.activation = Activation::Gelu;
    } else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast") {
      c.activation = Activation::GeluTanh;
    } else if (act == "relu") {
      c.activation = Activation::Relu;
    } else {
      throw BertLoadError(file.string() + ": unsupported activation " + act);
    }
    const auto& id2label = j.at("id2label");
    // One slot per entry. With three entries the ids 0, 1 and 2 pass and 3 is refused, so a gap in
    // the numbering shows up as an id that is too large.
    c.labels.resize(id2label.size());
    for (const auto& [key, value] : id2label.items()) {
      const std::size_t id = std::stoul(key);
      if (id >= c.labels.size()) throw BertLoadError(file.string() + ": id2label ids are not 0 to n-1");
      c.labels[id] = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    throw BertLoadError(file.string() + ": " + e.what());
  } catch (const std::logic_error& e) {  // stoul
    // stoul throws invalid_argument or out_of_range, both logic errors. BertLoadError is a
    // runtime_error, so the refusals thrown inside the try block pass these handlers unchanged.
    throw BertLoadError(file.string() + ": id2label ids are not numbers");
  }
  // forward splits each vector into heads of hidden / heads values (768 / 12 = 64), so the
  // division must be exact. More than two positions are needed because recognise reserves two for
  // [CLS] and [SEP].
  if (c.hidden <= 0 || c.layers <= 0 || c.heads <= 0 || c.hidden % c.heads != 0 || c.positions <= 2 ||
      c.type_vocab <= 0)
    throw BertLoadError(file.string() + ": the sizes do not describe a BERT model");
  if (c.labels.empty()) throw BertLoadError(file.string() + ": id2label is empty");
  return c;
}

struct Linear {
  torch::Tensor weight;  // [out, in]
  torch::Tensor bias;
  // Works on the last dimension: [B, T, in] becomes [B, T, out].
  torch::Tensor operator()(const torch::Tensor& x) const { return torch::nn::functional::linear(x, weight, bias); }
};

struct Norm {
  torch::Tensor weight;
  torch::Tensor bias;
};

// One encoder block, its members in the order forward uses them: attention and its normalisation,
// then the feed-forward pair that widens to the intermediate size and narrows back, and its
// normalisation.
struct Layer {
  Linear query, key, value, attention_out;
  Norm attention_norm;
  Linear intermediate, output;
  Norm output_norm;
};

// Tensors of a weights file as float torch tensors, named with or without
// the "bert." prefix, with the older "gamma"/"beta" names of layer norms.
class Loader {
 public:
  explicit Loader(const Weights& w) : w_(w) {}

  // The shape must match exactly, so a configuration of other sizes fails here with both shapes in
  // the message and not later inside a matrix product.
  torch::Tensor get(const std::string& name, std::vector<std::int64_t> shape) const {
    const Tensor* t = find(name);
    if (t == nullptr) throw BertLoadError(w_.file().string() + ": no tensor " + name);
    if (t->shape != shape) {
      std::string want, got;
      for (auto d : shape) want += (want.empty() ? "" : "x") + std::to_string(d);
      for (auto d : t->shape) got += (got.empty() ? "" : "x") + std::to_string(d);
      throw BertLoadError(w_.file().string() + ": tensor " + name + " is " + got + ", the configuration needs " + want);
    }
    std::vector<float> values = t->to_float();
    // from_blob only borrows the buffer of `values`, which is freed when this function returns;
    // clone gives the tensor memory of its own.
    return torch::from_blob(values.data(), shape, torch::kFloat).clone();
  }

  Linear linear(const std::string& prefix, std::int64_t out, std::int64_t in) const {
    return {get(prefix + ".weight", {out, in}), get(prefix + ".bias", {out})};
  }
  Norm norm(const std::string& prefix, std::int64_t size) const {
    return {get(prefix + ".weight", {size}), get(prefix + ".bias", {size})};
  }

 private:
  // The first spelling that exists wins, so the exact name takes precedence over its variants.
  const Tensor* find(const std::string& name) const {
    for (const std::string& candidate : spellings(name)) {
      if (const Tensor* t = w_.find(candidate)) return t;
    }
    return nullptr;
  }
  // For "bert.embeddings.LayerNorm.weight" the list is that name, "embeddings.LayerNorm.weight",
  // and then both again with ".gamma" in place of ".weight".
  static std::vector<std::string> spellings(const std::string& name) {
    std::vector<std::string> out{name};
    if (name.starts_with("bert.")) out.push_back(name.substr(5));
    // Fixed before the loop, which appends to `out`: the names it adds must not be expanded in
    // their turn.
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n; ++i) {
      // A copy, not a reference, because push_back may reallocate `out` while `s` is still in use.
      const std::string s = out[i];
      if (s.find("LayerNorm.") == std::string::npos) continue;
      if (s.ends_with(".weight")) out.push_back(s.substr(0, s.size() - 7) + ".gamma");
      if (s.ends_with(".bias")) out.push_back(s.substr(0, s.size() - 5) + ".beta");
    }
    return out;
  }
  // Borrowed, so the Weights must outlive the Loader. The tensors handed out are clones and depend
  // on neither.
  const Weights& w_;
};

}  // namespace

struct BertTokenClassifier::Impl {
  Config config;
  std::unique_ptr<WordPieceTokenizer> tokenizer;
  // The tables are [vocab, hidden] and [positions, hidden]; token_type_embedding is a single row
  // of hidden values that broadcasts over each token. The row count of word_embeddings is also the
  // bound logits checks ids against.
  torch::Tensor word_embeddings, position_embeddings, token_type_embedding;
  Norm embedding_norm;
  std::vector<Layer> layers;
  Linear classifier;

  torch::Tensor norm(const torch::Tensor& x, const Norm& n) const {
    return torch::layer_norm(x, {config.hidden}, n.weight, n.bias, config.eps);
  }

  torch::Tensor activate(const torch::Tensor& x) const {
    switch (config.activation) {
      case Activation::Gelu:
        return torch::gelu(x);
      case Activation::GeluTanh:
        return torch::gelu(x, "tanh");
      case Activation::Relu:
        return torch::relu(x);
    }
    return x;
  }

  // ids and mask [B, T] (int64) -> logits [B, T, labels]
  torch::Tensor forward(const torch::Tensor& ids, const torch::Tensor& mask) const {
    const std::int64_t batch = ids.size(0);
    const std::int64_t length = ids.size(1);
    const std::int64_t heads = config.heads;
    const std::int64_t head_size = config.hidden / heads;
    // index_select takes a one-dimensional index, so the batch is flattened for the lookup and
    // given its shape back afterwards.
    torch::Tensor x = word_embeddings.index_select(0, ids.reshape({-1})).reshape({batch, length, config.hidden});
    // Each sequence gets the positions 0 to length - 1. slice would clip silently at the end of
    // the table, which is why logits limits the length beforehand.
    x = x + position_embeddings.slice(0, 0, length).unsqueeze(0) + token_type_embedding;
    x = norm(x, embedding_norm);
    // padding gets the most negative score before the softmax
    const torch::Tensor bias =
        (1.0 - mask.to(torch::kFloat)).mul(std::numeric_limits<float>::lowest()).reshape({batch, 1, 1, length});
    // Dividing by the root of the head size keeps the softmax from saturating as heads grow: size
    // 64 gives a scale of 0.125.
    const double scale = 1.0 / std::sqrt(static_cast<double>(head_size));
    // [B, T, hidden] to [B, heads, T, head_size], so that matmul treats batch and heads as
    // independent dimensions.
    auto split = [&](const torch::Tensor& t) { return t.reshape({batch, length, heads, head_size}).transpose(1, 2); };
    for (const Layer& layer : layers) {
      const torch::Tensor q = split(layer.query(x));
      const torch::Tensor k = split(layer.key(x));
      const torch::Tensor v = split(layer.value(x));
      // scores is [B, heads, T, T] and bias [B, 1, 1, T], so the same positions are hidden from
      // each row of each head. A mask of 1 adds zero and leaves the score as it is.
      torch::Tensor scores = torch::matmul(q, k.transpose(-1, -2)).mul(scale) + bias;
      // The heads must go back behind the token dimension before the reshape, or values of
      // different tokens would be joined into one vector.
      const torch::Tensor context =
          torch::matmul(torch::softmax(scores, -1), v).transpose(1, 2).reshape({batch, length, config.hidden});
      // The residual is added first and the sum normalised, the order BERT weights are trained
      // for; the feed-forward part below follows it too.
      x = norm(layer.attention_out(context) + x, layer.attention_norm);
      x = norm(layer.output(activate(layer.intermediate(x))) + x, layer.output_norm);
    }
    return classifier(x);
  }
};

BertTokenClassifier::BertTokenClassifier(const BertFiles& files) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.config = read_config(files.config);
  const Config& c = m.config;
  try {
    WordPieceOptions options;
    if (!files.tokenizer_config.empty() && std::filesystem::exists(files.tokenizer_config))
      options = WordPieceOptions::from_config(files.tokenizer_config, options);
    m.tokenizer = std::make_unique<WordPieceTokenizer>(files.vocab, options);
  } catch (const VocabularyError& e) {
    throw BertLoadError(e.what());
  }
  // recognise puts these two tokens around each window, and a negative id means the vocabulary has
  // no such token.
  if (m.tokenizer->cls_id() < 0 || m.tokenizer->sep_id() < 0)
    throw BertLoadError(files.vocab.string() + ": the vocabulary lacks [CLS] or [SEP]");
  // The embedding table may have spare rows but not too few: with a vocab_size of 30522, a
  // vocabulary of 30000 tokens passes and one of 30523 is refused, since its last id would have no
  // row.
  const std::int64_t vocab = c.vocab > 0 ? c.vocab : static_cast<std::int64_t>(m.tokenizer->size());
  if (static_cast<std::int64_t>(m.tokenizer->size()) > vocab)
    throw BertLoadError(files.vocab.string() + " holds more tokens than the model's vocabulary");
  set_torch_threads();
  try {
    const Weights w = Weights::load(files.weights);
    const Loader l(w);
    // Tensors created in this mode carry no autograd bookkeeping; logits enters the same mode
    // before using them.
    torch::InferenceMode guard;
    m.word_embeddings = l.get("bert.embeddings.word_embeddings.weight", {vocab, c.hidden});
    m.position_embeddings = l.get("bert.embeddings.position_embeddings.weight", {c.positions, c.hidden});
    // Token classification reads one segment: type 0 throughout.
    m.token_type_embedding = l.get("bert.embeddings.token_type_embeddings.weight", {c.type_vocab, c.hidden})[0];
    m.embedding_norm = l.norm("bert.embeddings.LayerNorm", c.hidden);
    // The configuration decides how many layers are read. If the file holds fewer, get throws with
    // the name of the first tensor it misses.
    for (std::int64_t i = 0; i < c.layers; ++i) {
      const std::string p = "bert.encoder.layer." + std::to_string(i) + ".";
      Layer layer;
      layer.query = l.linear(p + "attention.self.query", c.hidden, c.hidden);
      layer.key = l.linear(p + "attention.self.key", c.hidden, c.hidden);
      layer.value = l.linear(p + "attention.self.value", c.hidden, c.hidden);
      layer.attention_out = l.linear(p + "attention.output.dense", c.hidden, c.hidden);
      layer.attention_norm = l.norm(p + "attention.output.LayerNorm", c.hidden);
      layer.intermediate = l.linear(p + "intermediate.dense", c.intermediate, c.hidden);
      layer.output = l.linear(p + "output.dense", c.hidden, c.intermediate);
      layer.output_norm = l.norm(p + "output.LayerNorm", c.hidden);
      m.layers.push_back(std::move(layer));
    }
    m.classifier = l.linear("classifier", static_cast<std::int64_t>(c.labels.size()), c.hidden);
  } catch (const WeightsError& e) {
    throw BertLoadError(e.what());
  } catch (const BertLoadError& e) {
    // A tensor missing or of another shape may as well be the configuration's
    // fault (a config.json of another model beside these weights): name both.
    throw BertLoadError(std::string(e.what()) + " (sizes from " + files.config.string() + ")");
  } catch (const c10::Error& e) {
    throw BertLoadError(files.weights.string() + ": " + torch_message(e));
  }
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
BertTokenClassifier::~BertTokenClassifier() = default;

const std::vector<std::string>& BertTokenClassifier::labels() const { return impl_->config.labels; }
const WordPieceTokenizer& BertTokenClassifier::tokenizer() const { return *impl_->tokenizer; }
std::size_t BertTokenClassifier::max_tokens() const {
  // A model with 1024 positions still reports 512; one with 128 reports 128.
  return static_cast<std::size_t>(std::min<std::int64_t>(impl_->config.positions, 512));
}

std::vector<float> BertTokenClassifier::logits(const std::vector<std::vector<std::int32_t>>& ids,
                                               const std::vector<std::vector<std::int32_t>>& mask) const {
  if (ids.empty()) return {};
  if (ids.size() != mask.size()) throw std::invalid_argument("one attention mask per sequence is needed");
  // The first sequence sets the length the others must have; nothing is padded here.
  const std::size_t length = ids.front().size();
  if (length == 0 || length > max_tokens())
    throw std::invalid_argument("a sequence must hold 1 to " + std::to_string(max_tokens()) + " tokens");
  std::vector<std::int64_t> flat_ids, flat_mask;
  const auto vocab = impl_->word_embeddings.size(0);
  for (std::size_t b = 0; b < ids.size(); ++b) {
    if (ids[b].size() != length || mask[b].size() != length)
      throw std::invalid_argument("sequences and masks of one call must have one length");
    for (std::size_t t = 0; t < length; ++t) {
      if (ids[b][t] < 0 || ids[b][t] >= vocab) throw std::invalid_argument("token id outside the vocabulary");
      flat_ids.push_back(ids[b][t]);
      // Reduced to 0 or 1 because forward computes 1 - mask: a value of 2 would turn the penalty
      // for padding into a huge bonus.
      flat_mask.push_back(mask[b][t] != 0);
    }
  }
  try {
    torch::InferenceMode guard;
    const auto shape =
        std::vector<std::int64_t>{static_cast<std::int64_t>(ids.size()), static_cast<std::int64_t>(length)};
    // Both input tensors borrow flat_ids and flat_mask, which stay alive until the result has been
    // copied. contiguous makes the plain pointer copy below follow the logical order.
    const torch::Tensor out = impl_
                                  ->forward(torch::from_blob(flat_ids.data(), shape, torch::kLong),
                                            torch::from_blob(flat_mask.data(), shape, torch::kLong))
                                  .contiguous();
    return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
  } catch (const c10::Error& e) {
    throw BertRunError(torch_message(e));
  }
}

std::vector<TokenEntity> BertTokenClassifier::recognise(std::string_view text) const {
  const WordPieceTokenizer& t = *impl_->tokenizer;
  const std::vector<WordPieceToken> pieces = t.tokenize(text);
  if (pieces.empty()) return {};
  const std::size_t n_labels = labels().size();
  std::vector<float> scores;
  scores.reserve(pieces.size() * n_labels);
  // Two positions are kept free for [CLS] and [SEP], so a limit of 512 leaves 510 pieces per
  // window.
  for (const auto& [begin, end] : split_windows(pieces, max_tokens() - 2)) {
    std::vector<std::int32_t> ids{t.cls_id()};
    for (std::size_t i = begin; i < end; ++i) ids.push_back(pieces[i].id);
    ids.push_back(t.sep_id());
    // One window per call needs no padding, hence a mask of ones. Three pieces and 9 labels give 5
    // rows, 45 values, of which the middle 27 are kept.
    const std::vector<float> window = logits({ids}, {std::vector<std::int32_t>(ids.size(), 1)});
    // drop the rows of [CLS] and [SEP]
    scores.insert(scores.end(), window.begin() + static_cast<std::ptrdiff_t>(n_labels),
                  window.end() - static_cast<std::ptrdiff_t>(n_labels));
  }
  // Row i of scores must belong to pieces[i]; this relies on split_windows returning adjoining
  // ranges in order.
  return aggregate_simple(pieces, scores, labels(), text);
}

}  // namespace bexlo::ml
