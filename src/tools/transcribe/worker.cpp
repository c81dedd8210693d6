#include "tools/transcribe/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/transcribe/transcribe.h"

namespace bexlo::tools::transcribe {

worker::WorkerDef transcribe_worker() {
  worker::WorkerDef def;
  def.name = "worker-whisper";
  def.queue = tasks::queue_of("transcribe.process");
  def.tasks.push_back(
      {"transcribe.process", {{"filename", std::nullopt}, {"language", Json("Auto")}}, [](worker::TaskCall& call) {
         return process_transcription(call.text("filename"), call.text("language"), settings::inputs_dir(),
                                      settings::outputs_dir(), &call);
       }});
  return def;
}

}  // namespace bexlo::tools::transcribe
