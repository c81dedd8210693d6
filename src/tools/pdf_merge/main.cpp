// worker-merge: joins PDF documents, queue merge_pdf_q.
#include "core/settings.h"
#include "tools/pdf_merge/merge.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-merge";
  def.queue = "merge_pdf_q";
  def.tasks.push_back(
      {"merge_pdf.process", {{"task_id", std::nullopt}, {"file_names", std::nullopt}}, [](worker::TaskCall& call) {
         return tools::pdf_merge::merge_pdfs(call.text("task_id"), call.texts("file_names"), settings::inputs_dir(),
                                             settings::outputs_dir());
       }});
  return worker::run(def);
}
