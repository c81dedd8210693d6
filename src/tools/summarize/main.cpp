// worker-summarize: summaries and text to Markdown on the local language
// model, queue summarize_q.
#include "ml/llama_model.h"
#include "tools/summarize/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::summarize::summarize_worker(
      [](const ml::ModelFile& file, const download::Options& options) { return ml::load_hub_model(file, options); }));
}
