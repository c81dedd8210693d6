// worker-vision: a one-sentence description of a picture with BLIP, in
// English or Turkish, queue vision_q.
#include "ml/llama_model.h"
#include "tools/vision/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::vision::vision_worker([] {
    return tools::vision::cached_local_model([](const ml::ModelFile& file) { return ml::load_hub_model(file); });
  }));
}
