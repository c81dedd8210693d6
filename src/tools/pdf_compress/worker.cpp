#include "tools/pdf_compress/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/pdf_compress/compress.h"

namespace bexlo::tools::pdf_compress {

worker::WorkerDef compress_worker() {
  worker::WorkerDef def;
  def.name = "worker-compress";
  def.queue = tasks::queue_of("compress_pdf_task");
  def.tasks.push_back(
      {"compress_pdf_task", {{"filename", std::nullopt}, {"quality", Json("extreme")}}, [](worker::TaskCall& call) {
         return compress_pdf(call.text("filename"), call.text("quality"), settings::inputs_dir(),
                             settings::outputs_dir());
       }});
  return def;
}

}  // namespace bexlo::tools::pdf_compress
