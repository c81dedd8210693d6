#include "ml/models.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "core/hub.h"
#include "core/model_table.h"
#include "core/settings.h"

namespace bexlo::ml {

namespace catalogue {
ModelFile table_file(const char* name, std::size_t index) {
  const models::Model& model = models::get(name);
  return {model.repo, model.files.at(index).name};
}
}  // namespace catalogue

ModelSlot::ModelSlot(ModelFile file, Loader loader) : file_(std::move(file)), loader_(std::move(loader)) {}

TextModel& ModelSlot::get() {
  if (!model_) {
    auto model = loader_(file_);
    if (!model) throw std::runtime_error("model " + file_.repo + "/" + file_.file + " could not be loaded");
    model_ = std::move(model);
  }
  return *model_;
}

void check_gguf_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the language model " + path.string());
  // Magic, version, tensor count and key count.
  char head[24] = {};
  in.read(head, sizeof head);
  if (in.gcount() < static_cast<std::streamsize>(sizeof head) || std::string(head, 4) != "GGUF") {
    throw std::runtime_error("the language model " + path.string() +
                             " is not a GGUF model file (cut short or another kind of file); remove it so that it "
                             "is fetched again, or put the right file there");
  }
}

int llm_threads(const std::optional<std::string>& value) {
  if (!value) return 4;
  // Surrounding blanks and a sign are fine, like any integer setting; nothing else is.
  const std::string& text = *value;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long parsed = std::strtoll(begin, &end, 10);
  bool digits = false;
  for (const char* p = begin; p != end; ++p) digits = digits || (*p >= '0' && *p <= '9');
  while (end && *end != '\0' && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
  if (!digits || end == nullptr || *end != '\0') {
    throw std::invalid_argument("BEXLO_CPU_THREADS is not an integer: \"" + text + "\"");
  }
  if (errno == ERANGE) return parsed < 0 ? 1 : 4;
  if (parsed < 1) return 1;
  if (parsed > 4) return 4;
  return static_cast<int>(parsed);
}

int llm_threads() { return llm_threads(settings::env("BEXLO_CPU_THREADS")); }

std::optional<std::filesystem::path> legacy_7b_model(const std::filesystem::path& hf_home) {
  constexpr std::uintmax_t one_mib = 1024 * 1024;
  const auto folder = hf_home / "hub" / catalogue::legacy_7b_folder;
  for (const auto* name : {&catalogue::qwen_7b_first.file, &catalogue::qwen_7b_second.file}) {
    std::error_code ec;
    const auto path = folder / *name;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size <= one_mib) return std::nullopt;
  }
  return folder / catalogue::qwen_7b_first.file;
}

std::filesystem::path resolve_llm_model() { return resolve_llm_model(download::Options{}); }

std::filesystem::path resolve_llm_model(const download::Options& options) {
  if (auto legacy = legacy_7b_model(settings::hf_home())) return *legacy;
  download::Options checked = options;
  if (!checked.check_content) checked.check_content = check_gguf_file;
  auto first = hub::cached_file(catalogue::qwen_7b_first.repo, catalogue::qwen_7b_first.file, "main", checked);
  hub::cached_file(catalogue::qwen_7b_second.repo, catalogue::qwen_7b_second.file, "main", checked);
  return first;
}

}  // namespace bexlo::ml
