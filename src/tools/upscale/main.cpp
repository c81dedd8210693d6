// worker-upscale: fourfold enlargement with EDSR through OpenCV, queue upscale_q.
#include "core/settings.h"
#include "tools/upscale/worker.h"

int main() {
  using namespace bexlo;
  tools::upscale::Upscaler upscaler;
  tools::upscale::ModelKeeper keeper(upscaler, settings::tool_models_dir() / tools::upscale::kModelFile,
                                     settings::edsr_model_url());
  return worker::run(tools::upscale::upscale_worker(upscaler, keeper));
}
