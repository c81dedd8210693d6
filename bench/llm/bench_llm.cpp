// Prompt processing and generation speed through LlamaModel, the path the
// tools take (tokenizing, the sampler chain over the whole vocabulary, stop
// string checks). Prints one line per repetition:
//   <prompt tokens> <prompt tokens/s> <generated tokens> <generated tokens/s>
// Usage: bench_llm <model.gguf> <threads> <prompt words> <new tokens> <repetitions>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ml/llama_model.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_llm <model.gguf> <threads> <prompt words> <new tokens> <repetitions>\n");
    return 2;
  }
  try {
    using namespace bexlo::ml;
    LoadOptions options;
    options.threads = std::atoi(argv[2]);
    LlamaModel model(argv[1], options);
    const int words = std::atoi(argv[3]);
    std::string user;
    for (int i = 0; i < words; ++i) user += (i % 7 == 0 ? " Rapor " : " satır ") + std::to_string(i);
    const std::string prompt = chatml_prompt("Summarise the text.", user);
    Sampling sampling;
    sampling.temperature = 0.0;
    sampling.max_tokens = std::atoi(argv[4]);
    sampling.stop = {"<|im_end|>", "<|im_start|>"};
    model.complete(prompt, sampling);  // warm-up, as llama-bench does
    for (int r = 0, reps = std::atoi(argv[5]); r < reps; ++r) {
      model.complete(prompt, sampling);
      const auto& t = model.last_timings();
      std::printf("%d %.3f %d %.3f\n", t.prompt_tokens, t.prompt_tokens / t.prompt_seconds, t.generated_tokens,
                  t.generated_tokens / t.generation_seconds);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_llm: %s\n", e.what());
    return 1;
  }
}
