#include "tools/ocr/worker.h"

#include "core/settings.h"
#include "core/task_table.h"

namespace bexlo::tools::ocr {

worker::WorkerDef ocr_worker(Recognizer& recognizer) {
  worker::WorkerDef def;
  def.name = "worker-ocr";
  def.queue = tasks::queue_of("ocr.process");
  def.tasks.push_back({"ocr.process", {{"filename", std::nullopt}}, [&recognizer](worker::TaskCall& call) {
                         return recognizer.recognize_file(call.text("filename"), settings::inputs_dir(),
                                                          settings::outputs_dir(),
                                                          [&call](const std::string& step) { call.progress(step); });
                       }});
  return def;
}

}  // namespace bexlo::tools::ocr
