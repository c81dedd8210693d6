// worker-vision: a one-sentence description of a picture with BLIP, in
// English or Turkish, queue vision_q.
#include <filesystem>

#include "core/hub.h"
#include "ml/llama_model.h"
#include "ml/models.h"
#include "tools/vision/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::vision::vision_worker([]() -> std::unique_ptr<ml::TextModel> {
    // Only a model already on this computer: the caption is not worth a
    // gigabyte's download when the online services are out of reach.
    const ml::ModelFile& file = ml::catalogue::qwen_1_5b;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(hub::cache_path(file.repo, file.file), ec)) return nullptr;
    return ml::load_hub_model(file);
  }));
}
