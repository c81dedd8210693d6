// worker-summarize: summaries and text to Markdown on the local language
// model, queue summarize_q.
#include "ml/llama_model.h"
#include "tools/summarize/worker.h"

int main() {
  bexlo::ml::ModelSlot model(bexlo::ml::catalogue::qwen_1_5b, bexlo::ml::load_hub_model);
  return bexlo::worker::run(bexlo::tools::summarize::summarize_worker(model));
}
