// worker-md2word: Markdown to Word with Pandoc, queue md2word_q.
#include "core/settings.h"
#include "tools/md2word/md2word.h"
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "worker-md2word";
  def.queue = "md2word_q";
  def.tasks.push_back({"md2word_task", {{"filename", Json()}, {"raw_text", Json()}}, [](worker::TaskCall& call) {
                         return tools::md2word::markdown_to_word(call.optional_text("filename"),
                                                                 call.optional_text("raw_text"), settings::inputs_dir(),
                                                                 settings::outputs_dir());
                       }});
  return worker::run(def);
}
