// worker-split: splits PDF documents and deletes pages, queue split_pdf_q.
#include "core/settings.h"
#include "tools/pdf_split/split.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-split";
  def.queue = "split_pdf_q";
  def.tasks.push_back({"split_pdf.process",
                       {{"task_id", std::nullopt}, {"file_name", std::nullopt}, {"split_points", std::nullopt}},
                       [](worker::TaskCall& call) {
                         return tools::pdf_split::split_pdf(call.text("task_id"), call.text("file_name"),
                                                            call.wholes("split_points"), settings::inputs_dir(),
                                                            settings::outputs_dir());
                       }});
  def.tasks.push_back({"delete_pdf_pages.process",
                       {{"task_id", std::nullopt}, {"file_name", std::nullopt}, {"pages_to_delete_str", std::nullopt}},
                       [](worker::TaskCall& call) {
                         return tools::pdf_split::delete_pdf_pages(call.text("task_id"), call.text("file_name"),
                                                                   call.text("pages_to_delete_str"),
                                                                   settings::inputs_dir(), settings::outputs_dir());
                       }});
  return worker::run(def);
}
