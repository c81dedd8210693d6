#include "tools/pdf2word/worker.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "tools/pdf2word/pdf2word.h"

namespace bexlo::tools::pdf2word {

worker::WorkerDef pdf2word_worker() {
  worker::WorkerDef def;
  def.name = "worker-pdf2word";
  def.queue = tasks::queue_of("pdf2word.process");
  def.tasks.push_back({"pdf2word.process", {{"input_name", std::nullopt}}, [](worker::TaskCall& call) {
                         return convert_pdf_to_word(call.text("input_name"), settings::inputs_dir(),
                                                    settings::outputs_dir(), [&call](const std::string& step) {
                                                      // A progress note that cannot be stored costs the note, not
                                                      // the task.
                                                      try {
                                                        call.progress(step);
                                                      } catch (const std::exception& e) {
                                                        log::warn("pdf2word: progress not recorded: {}", e.what());
                                                      }
                                                    });
                       },
                       /*failures_in_result=*/true});
  return def;
}

}  // namespace bexlo::tools::pdf2word
