/*
 * Defines a worker with one queue and two tasks, one for each direction of conversion. Each task
 * takes a filename and passes it on with the input and output directories, which are looked up
 * when the task runs, not when the definition is built.
 */
#include "tools/ppt2pdf/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/ppt2pdf/conversions.h"

namespace bexlo::tools::ppt2pdf {

worker::WorkerDef ppt2pdf_worker() {
  worker::WorkerDef def;
  def.name = "worker-ppt2pdf";
  // One task's name is enough to find the queue, which then serves both.
  def.queue = tasks::queue_of("ppt2pdf.process");
  def.tasks.push_back({"ppt2pdf.process", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                         return presentation_to_pdf(call.text("filename"), settings::inputs_dir(),
                                                    settings::outputs_dir());
                       }});
  def.tasks.push_back({"pdf2ppt.process", {{"filename", std::nullopt}}, [](worker::TaskCall& call) {
                         // Read anew for each task and then limited, so a setting of 1000 renders
                         // at 600.
                         const int dpi = rendering_dpi(settings::env_int_or("PDF2PPT_DPI", 300));
                         return pdf_to_presentation(call.text("filename"), settings::inputs_dir(),
                                                    settings::outputs_dir(), dpi);
                       }});
  return def;
}

}  // namespace bexlo::tools::ppt2pdf
