#pragma once
// The interface every language-model tool calls. Tools build their prompts
// and pick their sampling settings; the model only runs them. The llama.cpp
// implementation is in llama_model.h, an in-memory one for tests in
// scripted_model.h.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::ml {

// Settings left empty take the engine's defaults.
struct Sampling {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<int> top_k;
  std::optional<double> repeat_penalty;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  int max_tokens = 512;
  // Generation ends before the first of these; the stop string itself is not returned.
  std::vector<std::string> stop;
  // Same seed, same settings, same prompt: same text.
  std::optional<std::uint32_t> seed;
};

struct Completion {
  std::string text;
  // "stop" when the model ended or a stop string matched, "length" when max_tokens cut it.
  std::string finish_reason;
};

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// Raised by a model that cannot offer a form of call (no chat template, no
// JSON mode); callers fall back to the raw form.
class Unsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TextModel {
 public:
  virtual ~TextModel() = default;

  // Raw completion of a prompt the tool built (ChatML, see chatml_prompt).
  virtual Completion complete(const std::string& prompt, const Sampling& sampling) = 0;

  // The messages formatted with the model's own chat template. json_object
  // constrains the reply to one JSON object. Throws Unsupported when the
  // model has no template or cannot constrain its output.
  virtual Completion chat(const std::vector<ChatMessage>& messages, const Sampling& sampling,
                          bool json_object = false) = 0;
};

// "<|im_start|>system\n" system "<|im_end|>\n<|im_start|>user\n" user
// "<|im_end|>\n<|im_start|>assistant\n"
std::string chatml_prompt(const std::string& system, const std::string& user);

}  // namespace bexlo::ml
