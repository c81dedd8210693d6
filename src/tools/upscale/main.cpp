// worker-upscale: fourfold enlargement with EDSR through OpenCV, queue upscale_q.
#include "core/model_table.h"
#include "tools/upscale/worker.h"

int main() {
  using namespace bexlo;
  tools::upscale::Upscaler upscaler;
  const models::Model& model = models::get("edsr-x4");
  tools::upscale::ModelKeeper keeper(upscaler, models::file_path(model, model.files.front()),
                                     models::file_url(model, model.files.front()));
  return worker::run(tools::upscale::upscale_worker(upscaler, keeper));
}
