#pragma once
// The Turkish named-entity recogniser: a BERT token classifier whose files
// come from the model hub into the hub cache on first use, loaded once per
// worker and kept.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "ml/bert.h"
#include "tools/kvkk/sensitive.h"

namespace bexlo::worker {
class TaskCall;
}

namespace bexlo::tools::kvkk {

// The hub files of a model repository, fetched (or found in the cache): the
// weights as model.safetensors when the repository has it, else
// pytorch_model.bin. `on_download` reports progress of each file fetched.
// Throws std::runtime_error with the hub client's message.
ml::BertFiles fetch_model_files(const std::string& repo_id, const worker::TaskCall* call);

class BertRecogniser final : public EntityFinder {
 public:
  explicit BertRecogniser(const ml::BertFiles& files) : model_(files) {}
  std::vector<ml::TokenEntity> find(std::string_view text) override { return model_.recognise(text); }

 private:
  ml::BertTokenClassifier model_;
};

// Loads the recogniser of settings::ner_model() at the first request that
// needs it and keeps it; a failed load keeps nothing, so the next request
// tries again.
class RecogniserKeeper {
 public:
  // The recogniser, loading it with `call` (may be null) shown the download.
  EntityFinder& get(const worker::TaskCall* call);
  bool loaded() const { return recogniser_ != nullptr; }

 private:
  std::unique_ptr<EntityFinder> recogniser_;
};

}  // namespace bexlo::tools::kvkk
