#pragma once
// A TextModel that answers from a queue and records every call, for the
// tests of tools whose logic depends on what a model says.
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ml/text_model.h"

namespace bexlo::ml {

class ScriptedModel : public TextModel {
 public:
  struct Call {
    bool chat = false;
    std::string prompt;                 // raw completions
    std::vector<ChatMessage> messages;  // chat completions
    Sampling sampling;
    bool json_object = false;
  };

  // Answers are used in order by both forms; finish reason "stop".
  void push(std::string text, std::string finish_reason = "stop") {
    answers_.push_back({std::move(text), std::move(finish_reason)});
  }
  // Makes chat() throw Unsupported (all of it, or only the JSON mode).
  void refuse_chat(bool refuse = true) { refuse_chat_ = refuse; }
  void refuse_json(bool refuse = true) { refuse_json_ = refuse; }

  Completion complete(const std::string& prompt, const Sampling& sampling) override {
    calls_.push_back({false, prompt, {}, sampling, false});
    return next();
  }

  Completion chat(const std::vector<ChatMessage>& messages, const Sampling& sampling, bool json_object) override {
    if (refuse_chat_) throw Unsupported("scripted model: no chat completion");
    if (json_object && refuse_json_) throw Unsupported("scripted model: no JSON response format");
    calls_.push_back({true, {}, messages, sampling, json_object});
    return next();
  }

  const std::vector<Call>& calls() const { return calls_; }
  std::size_t answers_left() const { return answers_.size(); }

 private:
  Completion next() {
    if (answers_.empty()) throw std::runtime_error("scripted model: no answer left");
    Completion c = std::move(answers_.front());
    answers_.pop_front();
    return c;
  }

  std::deque<Completion> answers_;
  std::vector<Call> calls_;
  bool refuse_chat_ = false;
  bool refuse_json_ = false;
};

}  // namespace bexlo::ml
