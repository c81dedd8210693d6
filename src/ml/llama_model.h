#pragma once
// TextModel on llama.cpp: a GGUF file run on the processor (target bexlo_ml_llama).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ml/models.h"
#include "ml/text_model.h"

namespace bexlo::ml {

struct LoadOptions {
  int context = 4096;
  int threads = 4;
  // Layers offloaded to a graphics processor; -1 means all, 0 none.
  int gpu_layers = 0;
};

// The options every model loads with: context 4096, threads from
// BEXLO_CPU_THREADS (throws std::invalid_argument when it is not an integer).
LoadOptions default_load_options();

// What the last call spent, for the benchmark and the worker log.
struct Timings {
  int prompt_tokens = 0;
  double prompt_seconds = 0;
  int generated_tokens = 0;
  double generation_seconds = 0;
};

class LlamaModel : public TextModel {
 public:
  // Throws std::runtime_error naming the file when the engine cannot load it.
  explicit LlamaModel(const std::filesystem::path& gguf, const LoadOptions& options = default_load_options());
  ~LlamaModel() override;
  LlamaModel(const LlamaModel&) = delete;
  LlamaModel& operator=(const LlamaModel&) = delete;

  Completion complete(const std::string& prompt, const Sampling& sampling) override;
  Completion chat(const std::vector<ChatMessage>& messages, const Sampling& sampling,
                  bool json_object = false) override;

  // The messages as the model's chat template formats them, ending with the
  // assistant's turn. Throws Unsupported when the model carries no template.
  std::string chat_prompt(const std::vector<ChatMessage>& messages) const;
  int threads() const;
  int context() const;
  const Timings& last_timings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The ModelSlot loader of the workers: fetches the file through the model hub
// cache (once) and loads it with default_load_options(). options carry the
// download's progress callback (worker::download_reporter) and checks.
std::unique_ptr<TextModel> load_hub_model(const ModelFile& file);
std::unique_ptr<TextModel> load_hub_model(const ModelFile& file, const download::Options& options);

// The 7B model for one task: resolve_llm_model(), every layer offloaded to a
// graphics processor where there is one. Dropping the pointer frees it.
std::unique_ptr<TextModel> load_llm_7b(const download::Options& options = {});

}  // namespace bexlo::ml
