/*
 * Defines the summarize worker: its name, its queue, and two tasks whose handlers turn call
 * arguments into the plain parameters of the processing functions. Both tasks share one model
 * object.
 */
#include "tools/summarize/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/summarize/summarize.h"
#include "worker/worker_model.h"

namespace bexlo::tools::summarize {
worker::WorkerDef summarize_worker(ModelLoader loader) {
  // Both handlers capture this shared pointer, so the model object lives as long as either of
  // them. They pass on a source rather than a model, which lets process_summarize answer short
  // input without requesting one.
  auto model = std::make_shared<worker::WorkerModel>(ml::catalogue::qwen_1_5b, std::move(loader));
  worker::WorkerDef def;
  def.name = "worker-summarize";
  def.queue = tasks::queue_of("summarize.process");
  // api_key is sent by the orchestrator and has no use in a local model.
  def.tasks.push_back(
      {"summarize.process",
       {{"filename", Json()}, {"raw_text", Json()}, {"summary_language", "Auto Detect"}, {"api_key", Json()}},
       [model](worker::TaskCall& call) {
         SummarizeRequest request{call.optional_text("filename"), call.optional_text("raw_text"),
                                  call.optional_text("summary_language")};
         return process_summarize(request, {settings::inputs_dir(), {}}, model->source_for(call));
       }});
  def.tasks.push_back(
      {"text2markdown.process", {{"raw_text", Json()}, {"api_key", Json()}}, [model](worker::TaskCall& call) {
         return process_text2markdown(call.optional_text("raw_text"), model->source_for(call));
       }});
  return def;
}

}  // namespace bexlo::tools::summarize
