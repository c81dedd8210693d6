/*
 * Builds a ChatML prompt of one system and one user turn, left open at the assistant's turn for
 * the reply.
 */
#include "ml/text_model.h"

namespace bexlo::ml {

std::string chatml_prompt(const std::string& system, const std::string& user) {
  std::string prompt;
  prompt.reserve(system.size() + user.size() + 64);
  prompt += "<|im_start|>system\n";
  prompt += system;
  prompt += "<|im_end|>\n<|im_start|>user\n";
  prompt += user;
  prompt += "<|im_end|>\n<|im_start|>assistant\n";
  return prompt;
}

}  // namespace bexlo::ml
