/*
 * Builds a text model that hands out prepared answers and keeps a record of what it was asked.
 * load_scripted_model reads the answers from a JSON file and gives them to a RecordingModel, which
 * queues them in a ScriptedModel. Each complete or chat call first writes its request to the calls
 * file and then takes its answer from that queue.
 */
#include "language_workers/scripted_loader.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

#include "core/json.h"
#include "core/settings.h"
#include "ml/scripted_model.h"

namespace bexlo::language_testing {
namespace {

class RecordingModel : public ml::TextModel {
 public:
  RecordingModel(const Json& answers, std::string calls_file) : calls_file_(std::move(calls_file)) {
    for (const Json& answer : answers) {
      // An answer without a finish_reason counts as one that ended normally, "stop".
      model_.push(answer.at("text").get<std::string>(), answer.value("finish_reason", "stop"));
    }
  }

  ml::Completion complete(const std::string& prompt, const ml::Sampling& sampling) override {
    // Recorded before the model is asked, so a call that fails because no answer is left still
    // shows up in the file.
    record(Json{{"chat", false}, {"prompt", prompt}, {"max_tokens", sampling.max_tokens}});
    return model_.complete(prompt, sampling);
  }

  ml::Completion chat(const std::vector<ml::ChatMessage>& messages, const ml::Sampling& sampling,
                      bool json_object) override {
    Json sent = Json::array();
    for (const auto& m : messages) sent.push_back({{"role", m.role}, {"content", m.content}});
    record(Json{{"chat", true}, {"messages", sent}, {"max_tokens", sampling.max_tokens}});
    return model_.chat(messages, sampling, json_object);
  }

 private:
  void record(const Json& call) {
    // Opened and closed for each call, so the line can be read by another process as soon as the
    // call returns.
    std::ofstream out(calls_file_, std::ios::app);
    out << call.dump() << "\n";
  }

  ml::ScriptedModel model_;
  std::string calls_file_;
};

}  // namespace

std::unique_ptr<ml::TextModel> load_scripted_model(const ml::ModelFile& file) {
  const auto script = settings::env("BEXLO_TEST_MODEL_SCRIPT");
  if (!script) throw std::runtime_error("BEXLO_TEST_MODEL_SCRIPT is not set");
  std::ifstream in(*script);
  if (!in) throw std::runtime_error("cannot read the model script " + *script);
  const Json answers = Json::parse(in);
  std::cout << "scripted model loaded: " << file.repo << std::endl;
  return std::make_unique<RecordingModel>(answers, *script + ".calls");
}

}  // namespace bexlo::language_testing
