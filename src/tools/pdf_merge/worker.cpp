#include "tools/pdf_merge/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/pdf_merge/merge.h"

namespace bexlo::tools::pdf_merge {

worker::WorkerDef merge_worker() {
  worker::WorkerDef def;
  def.name = "worker-merge";
  def.queue = tasks::queue_of("merge_pdf.process");
  def.tasks.push_back(
      {"merge_pdf.process", {{"task_id", std::nullopt}, {"file_names", std::nullopt}}, [](worker::TaskCall& call) {
         return merge_pdfs(call.text("task_id"), call.texts("file_names"), settings::inputs_dir(),
                           settings::outputs_dir());
       }});
  return def;
}

}  // namespace bexlo::tools::pdf_merge
