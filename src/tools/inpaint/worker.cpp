#include "tools/inpaint/worker.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "core/text.h"

namespace bexlo::tools::inpaint {

Json inpaint_record(const std::string& image_name, const std::string& mask_name, Network* network,
                    bool classic_fallback) {
  if (!network && !classic_fallback) return Json{{"error", kNoModel}};
  try {
    return erase_file(image_name, mask_name, settings::inputs_dir(), settings::outputs_dir(), network);
  } catch (const std::exception& e) {
    log::error("Inpainting error: {}", e.what());
    return Json{{"error", text::without_paths(e.what())}};
  }
}

worker::WorkerDef inpaint_worker(LamaKeeper& keeper, bool classic_fallback) {
  worker::WorkerDef def;
  def.name = "worker-inpaint";
  def.queue = tasks::queue_of("inpaint_task");
  def.load = [&keeper] { keeper.load_at_start(); };
  def.tasks.push_back({"inpaint_task",
                       {{"image_filename", std::nullopt}, {"mask_filename", std::nullopt}},
                       [&keeper, classic_fallback](worker::TaskCall& call) {
                         return inpaint_record(call.text("image_filename"), call.text("mask_filename"),
                                               keeper.network(), classic_fallback);
                       }});
  return def;
}

}  // namespace bexlo::tools::inpaint
