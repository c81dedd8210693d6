#include "tools/upscale/worker.h"

#include "core/settings.h"
#include "core/task_table.h"

namespace bexlo::tools::upscale {

worker::WorkerDef upscale_worker(Upscaler& upscaler, ModelKeeper& keeper) {
  worker::WorkerDef def;
  def.name = "worker-upscale";
  def.queue = tasks::queue_of("upscale.process");
  def.load = [&keeper] { keeper.prepare_at_start(); };
  def.tasks.push_back({"upscale.process", {{"filename", std::nullopt}}, [&upscaler, &keeper](worker::TaskCall& call) {
                         keeper.require(&call);
                         return upscaler.upscale_file(call.text("filename"), settings::inputs_dir(),
                                                      settings::outputs_dir());
                       }});
  return def;
}

}  // namespace bexlo::tools::upscale
