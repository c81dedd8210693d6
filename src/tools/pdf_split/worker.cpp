#include "tools/pdf_split/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/pdf_split/split.h"

namespace bexlo::tools::pdf_split {

worker::WorkerDef split_worker() {
  worker::WorkerDef def;
  def.name = "worker-split";
  def.queue = tasks::queue_of("split_pdf.process");
  def.tasks.push_back({"split_pdf.process",
                       {{"task_id", std::nullopt},
                        {"file_name", std::nullopt},
                        {"split_points", std::nullopt},
                        {"original_name", Json("")}},
                       [](worker::TaskCall& call) {
                         return split_pdf(call.text("task_id"), call.text("file_name"), call.wholes("split_points"),
                                          settings::inputs_dir(), settings::outputs_dir(),
                                          call.text("original_name"));
                       }});
  def.tasks.push_back({"delete_pdf_pages.process",
                       {{"task_id", std::nullopt}, {"file_name", std::nullopt}, {"pages_to_delete_str", std::nullopt}},
                       [](worker::TaskCall& call) {
                         return delete_pdf_pages(call.text("task_id"), call.text("file_name"),
                                                 call.text("pages_to_delete_str"), settings::inputs_dir(),
                                                 settings::outputs_dir());
                       }});
  return def;
}

}  // namespace bexlo::tools::pdf_split
