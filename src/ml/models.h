#pragma once
// The model catalogue and how a worker gets and keeps its model.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/download.h"
#include "ml/text_model.h"

namespace bexlo::ml {

// A file of a model hub repository.
struct ModelFile {
  std::string repo;
  std::string file;
};

namespace catalogue {
// The repository and file of the model table's entry `name`, file `index`.
ModelFile table_file(const char* name, std::size_t index = 0);
// Summarization, text to Markdown and translation.
inline const ModelFile qwen_1_5b = table_file("qwen2.5-1.5b-instruct");
// The table generator.
inline const ModelFile qwen_coder_1_5b = table_file("qwen2.5-coder-1.5b-instruct");
// Subtitle translation: a split model, opened through its first file.
inline const ModelFile qwen_7b_first = table_file("qwen2.5-7b-instruct", 0);
inline const ModelFile qwen_7b_second = table_file("qwen2.5-7b-instruct", 1);
// Folder under <hub cache>/hub that older installs filled by hand with both 7B split files.
inline constexpr const char* legacy_7b_folder = "qwen2.5-7b-instruct";
}  // namespace catalogue

// Holds one worker's model instance: the first get() loads it (fetching the
// file if needed), later calls return the same instance. A failed load throws
// and keeps nothing, so the next task tries again. One task at a time runs in
// a worker, so no lock.
class ModelSlot {
 public:
  using Loader = std::function<std::unique_ptr<TextModel>(const ModelFile&)>;

  ModelSlot(ModelFile file, Loader loader);

  TextModel& get();
  bool loaded() const { return model_ != nullptr; }
  const ModelFile& file() const { return file_; }

 private:
  ModelFile file_;
  Loader loader_;
  std::unique_ptr<TextModel> model_;
};

// Throws std::runtime_error naming the file when it is not a GGUF model
// file (too short for the header, or another magic).
void check_gguf_file(const std::filesystem::path& path);

// Threads for a model load from the BEXLO_CPU_THREADS value: unset gives 4,
// an integer is clamped to 1..4, anything else throws std::invalid_argument.
int llm_threads(const std::optional<std::string>& value);
// The same for the current environment.
int llm_threads();

// The 7B model's first split file in the legacy folder under hf_home, when
// both split files stand there and each is larger than 1 MiB.
std::optional<std::filesystem::path> legacy_7b_model(const std::filesystem::path& hf_home);

// The 7B model's first split file: from the legacy folder, or else both split
// files fetched from the hub (first, then second) into one folder of the hub
// cache. options (progress, checks) go to both fetches.
std::filesystem::path resolve_llm_model();
std::filesystem::path resolve_llm_model(const download::Options& options);

}  // namespace bexlo::ml
