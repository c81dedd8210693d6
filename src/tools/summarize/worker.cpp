#include "tools/summarize/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/summarize/summarize.h"
#include "worker/download_progress.h"

namespace bexlo::tools::summarize {
namespace {

// A loader that answered with no model at all.
struct NoInstance {};

// The worker's one model, and the task that may be waiting for it to load.
struct SharedModel {
  const worker::TaskCall* waiting = nullptr;
  ml::ModelSlot slot;

  explicit SharedModel(ModelLoader loader)
      : slot(ml::catalogue::qwen_1_5b, [this, loader = std::move(loader)](const ml::ModelFile& file) {
          download::Options options;
          options.on_progress = worker::download_reporter(file.file, waiting);
          auto model = loader(file, options);
          if (!model) throw NoInstance{};
          return model;
        }) {}

  ModelSource source_for(const worker::TaskCall& call) {
    return [this, &call] {
      waiting = &call;
      struct Done {
        const worker::TaskCall*& waiting;
        ~Done() { waiting = nullptr; }
      } done{waiting};
      try {
        return &slot.get();
      } catch (const NoInstance&) {
        return static_cast<ml::TextModel*>(nullptr);  // the task says which model is missing
      }
    };
  }
};

}  // namespace

worker::WorkerDef summarize_worker(ModelLoader loader) {
  auto model = std::make_shared<SharedModel>(std::move(loader));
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
