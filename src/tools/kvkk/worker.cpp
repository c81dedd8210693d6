#include "tools/kvkk/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/kvkk/redact.h"

namespace bexlo::tools::kvkk {

worker::WorkerDef kvkk_worker(RecogniserKeeper& keeper) {
  worker::WorkerDef def;
  def.name = "worker-kvkk";
  def.queue = tasks::queue_of("kvkk_redactor_task");
  def.tasks.push_back(
      {"kvkk_redactor_task", {{"input_path", std::nullopt}, {"options", Json()}}, [&keeper](worker::TaskCall& call) {
         const worker::TaskCall* current = &call;
         return redact_file(
             call.text("input_path"), call.value("options"), {settings::inputs_dir(), settings::outputs_dir()},
             [&keeper, current]() -> EntityFinder& { return keeper.get(current); },
             [current](const std::string& step) { current->progress(step); });
       },
       /*failures_in_result=*/true});
  return def;
}

}  // namespace bexlo::tools::kvkk
