// worker-inpaint: object removal with LaMa through libtorch (classic
// inpainting without it), queue inpaint_q.
#include "core/model_table.h"
#include "core/settings.h"
#include "image/image.h"
#include "tools/inpaint/worker.h"

int main() {
  using namespace bexlo;
  image::initialize();
  const models::Model& model = models::get("big-lama");
  tools::inpaint::LamaKeeper keeper(models::file_path(model, model.files.front()),
                                    models::file_url(model, model.files.front()));
  return worker::run(tools::inpaint::inpaint_worker(keeper, settings::inpaint_classic_fallback()));
}
