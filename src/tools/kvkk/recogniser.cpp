#include "tools/kvkk/recogniser.h"

#include <stdexcept>

#include "core/hub.h"
#include "core/log.h"
#include "core/settings.h"
#include "worker/download_progress.h"

namespace bexlo::tools::kvkk {

namespace {

namespace fs = std::filesystem;

fs::path fetch(const std::string& repo, const std::string& file, const worker::TaskCall* call) {
  download::Options options;
  options.on_progress = worker::download_reporter(file, call);
  return hub::cached_file(repo, file, "main", options);
}

}  // namespace

ml::BertFiles fetch_model_files(const std::string& repo, const worker::TaskCall* call) {
  ml::BertFiles files;
  files.config = fetch(repo, "config.json", call);
  files.vocab = fetch(repo, "vocab.txt", call);
  try {
    files.tokenizer_config = fetch(repo, "tokenizer_config.json", call);
  } catch (const std::exception& e) {
    // BERT's defaults (cased: nothing lowered) stand without it
    log::warn("{}: no tokenizer_config.json ({}); using the cased defaults", repo, e.what());
    files.tokenizer_config.clear();
  }
  // A cached copy of either weights file is used without asking the hub.
  for (const char* name : {"model.safetensors", "pytorch_model.bin"}) {
    const fs::path cached = hub::cache_path(repo, name);
    if (fs::is_regular_file(cached)) {
      files.weights = cached;
      return files;
    }
  }
  try {
    files.weights = fetch(repo, "model.safetensors", call);
  } catch (const std::exception& first) {
    log::info("{}: no model.safetensors ({}); fetching pytorch_model.bin", repo, first.what());
    files.weights = fetch(repo, "pytorch_model.bin", call);
  }
  return files;
}

EntityFinder& RecogniserKeeper::get(const worker::TaskCall* call) {
  if (!recogniser_) {
    const std::string repo = settings::ner_model();
    log::info("Loading the named-entity recogniser {}", repo);
    auto files = fetch_model_files(repo, call);
    recogniser_ = std::make_unique<BertRecogniser>(files);
    log::info("Named-entity recogniser {} loaded", repo);
  }
  return *recogniser_;
}

}  // namespace bexlo::tools::kvkk
