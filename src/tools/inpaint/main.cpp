// worker-inpaint: object removal with LaMa through libtorch (classic
// inpainting without it), queue inpaint_q.
#include "core/settings.h"
#include "image/image.h"
#include "tools/inpaint/worker.h"

int main() {
  using namespace bexlo;
  image::initialize();
  tools::inpaint::LamaKeeper keeper(tools::inpaint::lama_model_path(settings::torch_home()),
                                    settings::lama_model_url());
  return worker::run(tools::inpaint::inpaint_worker(keeper, settings::inpaint_classic_fallback()));
}
