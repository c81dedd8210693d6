/*
 * Runs a local language model through llama.cpp and turns a prompt or chat messages into text. The
 * constructor loads the weights, then makes a context, then attaches a thread pool to it. A chat
 * is first rendered through the model's own template, then takes the same path as a plain
 * completion: tokenize, decode the prompt in batches, and pick and feed back one token at a time
 * until an end token, a stop string or the token budget. Each run clears the context's memory, so
 * nothing carries over between calls. The free functions at the end find a model file and build
 * the model on it.
 */
#include "ml/llama_model.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hub.h"

namespace bexlo::ml {
namespace {

// One JSON object at the top, any JSON value inside. Nesting and lengths are
// not bounded here: max_tokens bounds the reply.
constexpr const char* json_object_grammar = R"(root ::= object
value ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ( "," ws string ":" ws value )* )? "}" ws
array ::= "[" ws ( value ( "," ws value )* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] ) )* "\"" ws
number ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )? ws
ws ::= ( " " | "\n" | "\t" | "\r" )*
)";

// The engine's defaults for settings a tool leaves unnamed.
constexpr double default_temperature = 0.8;
constexpr double default_top_p = 0.95;
constexpr int default_top_k = 40;
// Sampling's values override the other defaults in make_chain, but this one is applied to every
// sampled reply.
constexpr double default_min_p = 0.05;
constexpr int penalty_last_n = 64;

void quiet_log(ggml_log_level, const char*, void*) {}

// Safe to call for each model: call_once runs the setup for the first one and makes concurrent
// callers wait for it. The log callback goes in before the back end starts, so start-up messages
// are dropped too.
void init_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The engine writes its progress to stderr by default; workers keep
    // their own log.
    llama_log_set(quiet_log, nullptr);
    llama_backend_init();
  });
}

struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// Drops an incomplete UTF-8 sequence at the end, where a token limit can
// cut a character in two.
void trim_partial_utf8(std::string& text) {
  std::size_t i = text.size();
  int back = 0;
  while (i > 0 && back < 4) {
    const auto c = static_cast<unsigned char>(text[i - 1]);
    if ((c & 0xC0) != 0x80) break;
    --i;
    ++back;
  }
  if (i == 0) return;
  const auto lead = static_cast<unsigned char>(text[i - 1]);
  const int need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (need > back) text.resize(i - 1);
}

}  // namespace

// Owns the engine's handles and does the work behind LlamaModel. All runs share one context and
// one timings record without a lock, so two calls on the same model must not overlap.
struct LlamaModel::Impl {
  std::filesystem::path path;
  LoadOptions options;
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  // Belongs to the model: it is not freed separately and is valid only as long as the model is.
  const llama_vocab* vocab = nullptr;
  Timings timings;
  ggml_threadpool* pool = nullptr;
  decltype(ggml_threadpool_free)* free_pool = nullptr;

  // The context goes first because it uses both the pool and the model. The null checks matter
  // when the constructor throws halfway: impl_ already exists then, and this frees whatever had
  // been made.
  ~Impl() {
    if (ctx) llama_free(ctx);
    if (pool) free_pool(pool);
    if (model) llama_model_free(model);
  }

  // Threads that live as long as the model and wait for work by polling,
  // as llama-bench runs them: without a pool of its own every decode starts
  // and joins fresh threads, which on a busy machine costs each generated
  // token a scheduling delay. The processor back end is a loaded module, so
  // its functions come through the back end registry.
  void attach_pool(int threads) {
    auto* cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (!cpu) return;
    auto* reg = ggml_backend_dev_backend_reg(cpu);
    auto* make =
        reinterpret_cast<decltype(ggml_threadpool_new)*>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
    free_pool = reinterpret_cast<decltype(ggml_threadpool_free)*>(
        ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
    // Without both functions no pool is made, so a non-null pool guarantees that free_pool can be
    // called in the destructor. Returning here is not an error; the context then runs without a
    // pool of its own.
    if (!make || !free_pool) return;
    auto params = ggml_threadpool_params_default(threads);
    pool = make(&params);
    // The null third argument makes the same pool serve batch work as well as single tokens.
    if (pool) llama_attach_threadpool(ctx, pool, nullptr);
  }

  std::vector<llama_token> tokenize(const std::string& text) const {
    std::vector<llama_token> tokens(text.size() + 8);
    // The two flags add the vocabulary's own special tokens, such as a start token, and turn
    // special-token text into control tokens, which is how the markers of a chat template get
    // recognised. A negative result is the needed count negated: -300 means the buffer must hold
    // 300, hence the second call.
    int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                           static_cast<int32_t>(tokens.size()), true, true);
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), true, true);
    }
    if (n < 0) throw std::runtime_error("prompt could not be tokenized");
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
  }

  // A token's text may be only part of a UTF-8 character, so pieces are appended as raw bytes and
  // only the finished text is trimmed. The final false makes control tokens render as nothing. As
  // in tokenize, a negative result gives the size to retry with.
  std::string piece(llama_token token) const {
    char buf[256];
    int n = llama_token_to_piece(vocab, token, buf, sizeof buf, 0, false);
    if (n >= 0) return std::string(buf, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(-n), '\0');
    n = llama_token_to_piece(vocab, token, big.data(), static_cast<int32_t>(big.size()), 0, false);
    big.resize(static_cast<std::size_t>(std::max(n, 0)));
    return big;
  }

  // The chain takes ownership of each sampler added to it, so freeing the chain frees them all.
  // Order matters: penalties change the scores before any candidate is dropped, and temperature
  // comes after the cuts, so it does not affect which tokens survive them.
  SamplerPtr make_chain(const Sampling& s) const {
    auto params = llama_sampler_chain_default_params();
    params.no_perf = true;
    SamplerPtr chain(llama_sampler_chain_init(params));
    const float repeat = static_cast<float>(s.repeat_penalty.value_or(1.0));
    const float freq = static_cast<float>(s.frequency_penalty.value_or(0.0));
    const float presence = static_cast<float>(s.presence_penalty.value_or(0.0));
    if (repeat != 1.0f || freq != 0.0f || presence != 0.0f) {
      llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), penalty_last_n,
                                                                        repeat, freq, presence));
    }
    const double temperature = s.temperature.value_or(default_temperature);
    // Zero or less means always taking the highest score; top-k, top-p and the seed are then
    // ignored, while the penalties above still apply.
    if (temperature <= 0.0) {
      llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
      return chain;
    }
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(s.top_k.value_or(default_top_k)));
    llama_sampler_chain_add(chain.get(),
                            llama_sampler_init_top_p(static_cast<float>(s.top_p.value_or(default_top_p)), 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_min_p(static_cast<float>(default_min_p), 1));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(static_cast<float>(temperature)));
    // The last sampler must be one that selects a token, since run reads array.selected. Without a
    // seed the engine picks a random one, so replies differ between calls.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(s.seed.value_or(LLAMA_DEFAULT_SEED)));
    return chain;
  }

  // Feeds the tokens in order, at most n_batch at a time: 1200 tokens with a batch of 512 go as
  // 512, 512 and 176. The context tracks positions itself, so each chunk continues the previous
  // one, and the last token's logits are left for run to sample from.
  void decode(std::vector<llama_token>& tokens) {
    const int batch = static_cast<int>(llama_n_batch(ctx));
    for (std::size_t at = 0; at < tokens.size(); at += static_cast<std::size_t>(batch)) {
      const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(batch), tokens.size() - at));
      if (llama_decode(ctx, llama_batch_get_one(tokens.data() + at, n)) != 0) {
        throw std::runtime_error("the model could not process the prompt");
      }
    }
  }

  Completion run(const std::string& prompt, const Sampling& s, llama_sampler* grammar) {
    auto tokens = tokenize(prompt);
    const int n_ctx = static_cast<int>(llama_n_ctx(ctx));
    if (tokens.empty()) throw std::runtime_error("empty prompt");
    // A prompt that fills the context exactly is refused too, so at least one position is left for
    // the reply.
    if (static_cast<int>(tokens.size()) >= n_ctx) {
      throw std::runtime_error("prompt of " + std::to_string(tokens.size()) + " tokens does not fit the context of " +
                               std::to_string(n_ctx) + " tokens");
    }
    // Room left in the context caps the reply like the tool's own limit does.
    const int budget = std::min(std::max(s.max_tokens, 0), n_ctx - static_cast<int>(tokens.size()));

    using clock = std::chrono::steady_clock;
    const auto seconds_since = [](clock::time_point t) {
      return std::chrono::duration<double>(clock::now() - t).count();
    };
    timings = {};
    // Without this the new prompt would be read as a continuation of the previous run's text, and
    // the room computed above would be wrong.
    llama_memory_clear(llama_get_memory(ctx), true);
    auto chain = make_chain(s);
    const auto prompt_start = clock::now();
    decode(tokens);
    timings.prompt_tokens = static_cast<int>(tokens.size());
    timings.prompt_seconds = seconds_since(prompt_start);
    const auto generation_start = clock::now();

    std::size_t longest_stop = 0;
    for (const auto& stop : s.stop) longest_stop = std::max(longest_stop, stop.size());

    const int n_vocab = llama_vocab_n_tokens(vocab);
    std::vector<llama_token_data> candidates(static_cast<std::size_t>(n_vocab));
    // Rebuilds the candidates from the latest logits. Samplers reorder, rescore and shorten the
    // array, so it has to be filled anew before every full pass, including the second one after a
    // grammar refusal.
    const auto fill = [&](llama_token_data_array& array) {
      const float* logits = llama_get_logits_ith(ctx, -1);
      for (int id = 0; id < n_vocab; ++id) candidates[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
      array = {candidates.data(), candidates.size(), -1, false};
    };

    Completion out;
    std::string& text = out.text;
    for (int produced = 0;; ++produced) {
      if (produced >= budget) {
        out.finish_reason = "length";
        break;
      }
      llama_token_data_array array;
      fill(array);
      llama_sampler_apply(chain.get(), &array);
      llama_token token = array.data[array.selected].id;
      if (grammar) {
        // Most tokens the model picks already fit; the grammar pass over the
        // whole vocabulary runs only when one does not.
        llama_token_data single{token, 1.0f, 0.0f};
        llama_token_data_array one{&single, 1, -1, false};
        llama_sampler_apply(grammar, &one);
        // The grammar marks a token it forbids by setting its logit to minus infinity. The grammar
        // then filters the full vocabulary before the chain, so the chain can choose only among
        // tokens that fit.
        if (std::isinf(single.logit)) {
          fill(array);
          llama_sampler_apply(grammar, &array);
          llama_sampler_apply(chain.get(), &array);
          token = array.data[array.selected].id;
        }
        // Accept advances the grammar's state, so it is called once per step and only with the
        // final token, never with a refused one.
        llama_sampler_accept(grammar, token);
      }
      // Records the token for the repetition penalties, which look back over the last
      // penalty_last_n tokens.
      llama_sampler_accept(chain.get(), token);
      if (llama_vocab_is_eog(vocab, token)) {
        out.finish_reason = "stop";
        break;
      }
      const std::size_t before = text.size();
      text += piece(token);
      if (longest_stop > 0) {
        // A stop string may begin in earlier pieces, but its last byte must be new or it would
        // have been found before. With 10 bytes before and a longest stop of 4, the search starts
        // at 7, where a match would end on the new byte 10.
        const std::size_t from = before >= longest_stop ? before - longest_stop + 1 : 0;
        std::size_t cut = std::string::npos;
        for (const auto& stop : s.stop) {
          if (stop.empty()) continue;
          const auto at = text.find(stop, from);
          // The earliest match among all stop strings wins, and the text is cut in front of it, so
          // the stop string itself is not returned.
          if (at != std::string::npos) cut = std::min(cut, at);
        }
        if (cut != std::string::npos) {
          text.resize(cut);
          out.finish_reason = "stop";
          break;
        }
      }
      // Feeding the token back produces the logits for the next round. An end token, or one that
      // completes a stop string, leaves the loop earlier and is not counted as generated.
      if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) {
        throw std::runtime_error("the model could not continue the text");
      }
      ++timings.generated_tokens;
    }
    timings.generation_seconds = seconds_since(generation_start);
    trim_partial_utf8(text);
    return out;
  }
};

LoadOptions default_load_options() {
  LoadOptions options;
  options.threads = llm_threads();
  return options;
}

LlamaModel::LlamaModel(const std::filesystem::path& gguf, const LoadOptions& options)
    : impl_(std::make_unique<Impl>()) {
  init_engine();
  impl_->path = gguf;
  impl_->options = options;
  auto model_params = llama_model_default_params();
  // Zero means "not set" and keeps the engine's default; any other value is passed on.
  if (options.gpu_layers != 0) model_params.n_gpu_layers = options.gpu_layers;
  impl_->model = llama_model_load_from_file(gguf.c_str(), model_params);
  if (!impl_->model) throw std::runtime_error("the language model " + gguf.string() + " could not be loaded");
  impl_->vocab = llama_model_get_vocab(impl_->model);

  auto ctx_params = llama_context_default_params();
  ctx_params.n_ctx = static_cast<uint32_t>(options.context);
  // Also the upper limit for the chunks that decode sends.
  ctx_params.n_batch = 512;
  // Only the last position's logits are ever read; room for a whole batch of
  // them would cost n_batch x vocabulary floats (about 300 MiB for Qwen).
  ctx_params.n_outputs_max = 1;
  ctx_params.n_threads = options.threads;
  ctx_params.n_threads_batch = options.threads;
  ctx_params.no_perf = true;
  impl_->ctx = llama_init_from_model(impl_->model, ctx_params);
  if (!impl_->ctx) throw std::runtime_error("no context could be made for the language model " + gguf.string());
  impl_->attach_pool(options.threads);
}

LlamaModel::~LlamaModel() = default;

int LlamaModel::threads() const { return impl_->options.threads; }
// Asks the engine instead of returning the requested option, because the context it made may have
// another size.
int LlamaModel::context() const { return static_cast<int>(llama_n_ctx(impl_->ctx)); }
const Timings& LlamaModel::last_timings() const { return impl_->timings; }

// The prompt goes in as written, without the chat template.
Completion LlamaModel::complete(const std::string& prompt, const Sampling& sampling) {
  return impl_->run(prompt, sampling, nullptr);
}

std::string LlamaModel::chat_prompt(const std::vector<ChatMessage>& messages) const {
  const char* tmpl = llama_model_chat_template(impl_->model, nullptr);
  if (!tmpl) throw Unsupported("the language model has no chat template");
  std::vector<llama_chat_message> chat;
  std::size_t total = 0;
  for (const auto& m : messages) {
    // Only pointers are stored, so the strings in messages must stay alive and unchanged until the
    // template has been applied.
    chat.push_back({m.role.c_str(), m.content.c_str()});
    total += m.role.size() + m.content.size();
  }
  std::string buf(2 * total + 256, '\0');
  // The true argument ends the prompt with the opening of an assistant turn, so the model answers
  // instead of continuing the last message. The result is the full length needed even when the
  // buffer is too small, so one retry at that size is enough.
  int n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  if (n > static_cast<int>(buf.size())) {
    buf.resize(static_cast<std::size_t>(n));
    n = llama_chat_apply_template(tmpl, chat.data(), chat.size(), true, buf.data(), static_cast<int32_t>(buf.size()));
  }
  if (n < 0) throw Unsupported("the language model's chat template is not one the engine can apply");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Completion LlamaModel::chat(const std::vector<ChatMessage>& messages, const Sampling& sampling, bool json_object) {
  const std::string prompt = chat_prompt(messages);
  if (!json_object) return impl_->run(prompt, sampling, nullptr);
  // Made anew for each call because a grammar sampler remembers how far into the JSON it is. It
  // stays outside the sampling chain so that run can test a single token against it.
  SamplerPtr grammar(llama_sampler_init_grammar(impl_->vocab, json_object_grammar, "root"));
  if (!grammar) throw Unsupported("the engine refused the JSON grammar");
  return impl_->run(prompt, sampling, grammar.get());
}

}  // namespace bexlo::ml

namespace bexlo::ml {

std::unique_ptr<TextModel> load_hub_model(const ModelFile& file) { return load_hub_model(file, download::Options{}); }

std::unique_ptr<TextModel> load_hub_model(const ModelFile& file, const download::Options& options) {
  // Threads first: a bad setting fails the task before any download.
  const auto load = default_load_options();
  download::Options checked = options;
  // A check supplied by the caller is kept; the direct call on the path below still applies
  // check_gguf_file in that case.
  if (!checked.check_content) checked.check_content = check_gguf_file;
  const auto path = hub::cached_file(file.repo, file.file, "main", checked);
  check_gguf_file(path);
  return std::make_unique<LlamaModel>(path, load);
}

std::unique_ptr<TextModel> load_llm_7b(const download::Options& options) {
  // As in load_hub_model, the thread setting is read before the model file is resolved.
  auto load = default_load_options();
  load.gpu_layers = -1;
  return std::make_unique<LlamaModel>(resolve_llm_model(options), load);
}

}  // namespace bexlo::ml
