#include "tools/md2word/worker.h"

#include "core/settings.h"
#include "core/task_table.h"
#include "tools/md2word/md2word.h"

namespace bexlo::tools::md2word {

worker::WorkerDef md2word_worker() {
  worker::WorkerDef def;
  def.name = "worker-md2word";
  def.queue = tasks::queue_of("md2word_task");
  def.tasks.push_back({"md2word_task", {{"filename", Json()}, {"raw_text", Json()}}, [](worker::TaskCall& call) {
                         return markdown_to_word(call.optional_text("filename"), call.optional_text("raw_text"),
                                                 settings::inputs_dir(), settings::outputs_dir(), {}, call.task_id());
                       },
                       /*failures_in_result=*/true});
  return def;
}

}  // namespace bexlo::tools::md2word
