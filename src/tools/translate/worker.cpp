#include "tools/translate/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/translate/translate.h"
#include "worker/worker_model.h"

namespace bexlo::tools::translate {
worker::WorkerDef translate_worker(ModelLoader loader) {
  auto model = std::make_shared<worker::WorkerModel>(ml::catalogue::qwen_1_5b, std::move(loader));
  worker::WorkerDef def;
  def.name = "worker-translate";
  def.queue = tasks::queue_of("translate_document.process");
  def.tasks.push_back({"translate_document.process",
                       {{"task_id", std::nullopt},
                        {"source_language", std::nullopt},
                        {"target_language", std::nullopt},
                        {"source_filename", std::nullopt}},
                       [model](worker::TaskCall& call) {
                         const DocumentRequest request{call.text("task_id"), call.text("source_language"),
                                                       call.text("target_language"), call.text("source_filename")};
                         DocumentContext context{settings::inputs_dir(), settings::outputs_dir(), {}, {}};
                         context.progress = [&call](const std::string& step) { call.progress(step); };
                         return process_translate_document(request, context, model->source_for(call));
                       }});
  def.tasks.push_back({"translate_text.process",
                       {{"raw_text", ""}, {"source_language", std::nullopt}, {"target_language", std::nullopt}},
                       [model](worker::TaskCall& call) {
                         return process_translate_text(call.optional_text("raw_text").value_or(""),
                                                       call.text("source_language"), call.text("target_language"),
                                                       model->source_for(call));
                       }});
  return def;
}

}  // namespace bexlo::tools::translate
