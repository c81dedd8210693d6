// A summary of a 5000-character text end to end (source, limits, prompt,
// generation, repetition clean-up) against the bare generation of the same
// tokens: the same prompt and sampling, with a fixed seed, straight to the
// model. Prints one line per repetition:
//   <task seconds> <bare generation seconds> <generated characters>
// Usage: bench_summarize <model.gguf> <threads> <repetitions>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ml/llama_model.h"
#include "tools/summarize/summarize.h"

namespace {

using namespace bexlo;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Passes calls on with a fixed seed, so a bare run makes the same tokens,
// and keeps what the task asked.
class SeededModel : public ml::TextModel {
 public:
  explicit SeededModel(ml::TextModel& model) : model_(model) {}
  ml::Completion complete(const std::string& prompt, const ml::Sampling& sampling) override {
    prompt_ = prompt;
    sampling_ = sampling;
    sampling_.seed = 1;
    return last_ = model_.complete(prompt_, sampling_);
  }
  ml::Completion chat(const std::vector<ml::ChatMessage>& messages, const ml::Sampling& sampling,
                      bool json_object) override {
    return model_.chat(messages, sampling, json_object);
  }
  const std::string& prompt() const { return prompt_; }
  const ml::Sampling& sampling() const { return sampling_; }
  const ml::Completion& last() const { return last_; }

 private:
  ml::TextModel& model_;
  std::string prompt_;
  ml::Sampling sampling_;
  ml::Completion last_;
};

std::string five_thousand_characters() {
  const char* sentences[] = {
      "Belediye meclisi yeni ulaşım planını uzun bir tartışmanın ardından kabul etti. ",
      "Plan, kuzey ilçelerinde yaşayan yolcular için yeni otobüs hatları öngörüyor. ",
      "Maliyetler ve takvim konusunda muhalefet bazı çekincelerini dile getirdi. ",
      "İlk hatların gelecek yılın baharında hizmete girmesi bekleniyor. ",
      "Uzmanlar, planın trafik yoğunluğunu yüzde on beş azaltabileceğini söylüyor. ",
  };
  std::string text;
  for (int i = 0; text.size() < 6000; ++i) text += sentences[i % 5];
  return text;  // cut to 5000 characters by the task itself
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_summarize <model.gguf> <threads> <repetitions>\n");
    return 2;
  }
  try {
    ml::LoadOptions options;
    options.threads = std::atoi(argv[2]);
    ml::LlamaModel llama(argv[1], options);
    SeededModel model(llama);
    const tools::summarize::ModelSource source = [&] { return &model; };
    const tools::summarize::SummarizeRequest request{std::nullopt, five_thousand_characters(), "Auto Detect"};
    tools::summarize::process_summarize(request, {}, source);  // warm-up
    for (int r = 0, reps = std::atoi(argv[3]); r < reps; ++r) {
      const auto task_start = Clock::now();
      tools::summarize::process_summarize(request, {}, source);
      const double task = seconds_since(task_start);
      const std::size_t generated = model.last().text.size();
      const auto bare_start = Clock::now();
      const ml::Completion bare = llama.complete(model.prompt(), model.sampling());
      const double generation = seconds_since(bare_start);
      if (bare.text != model.last().text) std::fprintf(stderr, "bench_summarize: the bare run made other tokens\n");
      std::printf("%.3f %.3f %zu\n", task, generation, generated);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_summarize: %s\n", e.what());
    return 1;
  }
}
