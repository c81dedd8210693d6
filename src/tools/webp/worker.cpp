#include "tools/webp/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "image/image.h"
#include "tools/webp/webp.h"

namespace bexlo::tools::webp {

worker::WorkerDef webp_worker() {
  worker::WorkerDef def;
  def.name = "worker-webp";
  def.queue = tasks::queue_of("webp_convert.process");
  def.load = [] { image::initialize(); };
  def.tasks.push_back({"webp_convert.process",
                       {{"filename", std::nullopt}, {"target_format", std::nullopt}},
                       [](worker::TaskCall& call) {
                         return convert_webp(call.text("filename"), call.text("target_format"), settings::inputs_dir(),
                                             settings::outputs_dir());
                       }});
  return def;
}

}  // namespace bexlo::tools::webp
