// worker-pdf2word: PDF to Word by layout, queue pdf2word_q.
#include "core/log.h"
#include "core/settings.h"
#include "tools/pdf2word/pdf2word.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-pdf2word";
  def.queue = "pdf2word_q";
  def.tasks.push_back({"pdf2word.process", {{"input_name", std::nullopt}}, [](worker::TaskCall& call) {
                         return tools::pdf2word::convert_pdf_to_word(
                             call.text("input_name"), settings::inputs_dir(), settings::outputs_dir(),
                             [&call](const std::string& step) {
                               // A progress note that cannot be stored costs the note, not the task.
                               try {
                                 call.progress(step);
                               } catch (const std::exception& e) {
                                 log::warn("pdf2word: progress not recorded: {}", e.what());
                               }
                             });
                       }});
  return worker::run(def);
}
