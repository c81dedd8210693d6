#include "tools/video_translate/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/video_translate/video_translate.h"
#include "worker/download_progress.h"

namespace bexlo::tools::video_translate {

worker::WorkerDef video_translate_worker(TaskModelLoader loader) {
  worker::WorkerDef def;
  def.name = "worker-video-translate";
  def.queue = tasks::queue_of("video_translate.process");
  def.tasks.push_back(
      {"video_translate.process",
       {{"filename", std::nullopt}, {"target_lang", "tr"}, {"output_type", "soft"}},
       [loader](worker::TaskCall& call) {
         const Request request{call.text("filename"), call.text("target_lang"), call.text("output_type")};
         Context context;
         context.inputs = settings::inputs_dir();
         context.outputs = settings::outputs_dir();
         context.progress = [&call](const std::string& step) { call.progress(step); };
         context.model_download = worker::download_reporter("the speech model", &call);
         context.load_model = [&loader, &call] {
           download::Options options;
           options.on_progress = worker::download_reporter("the translation model", &call);
           return loader(options);
         };
         return process_video_translate(request, context);
       }});
  return def;
}

}  // namespace bexlo::tools::video_translate
