#include "tools/tts/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/tts/tts.h"

namespace bexlo::tools::tts {

worker::WorkerDef tts_worker() {
  worker::WorkerDef def;
  def.name = "worker-tts";
  def.queue = tasks::queue_of("tts.process");
  def.tasks.push_back(
      {"tts.process",
       {{"filename", Json()}, {"voice_name", "Ahmet (Turkish - Male)"}, {"raw_text", Json()}},
       [](worker::TaskCall& call) {
         TtsRequest request{call.optional_text("filename"), call.text("voice_name"), call.optional_text("raw_text")};
         TtsSetup setup;
         setup.inputs = settings::inputs_dir();
         setup.outputs = settings::outputs_dir();
         setup.service = ServiceConfig::from_settings();
         setup.offline_only = settings::tts_offline();
         setup.progress = [&call](const std::string& step) { call.progress(step); };
         setup.task_id = call.task_id();
         return process_tts(request, setup);
       }});
  return def;
}

}  // namespace bexlo::tools::tts
