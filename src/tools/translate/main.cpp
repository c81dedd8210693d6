// worker-translate: documents and texts translated on the local language
// model, queue translate_document_q.
#include "ml/llama_model.h"
#include "tools/translate/worker.h"

int main() {
  bexlo::ml::ModelSlot model(bexlo::ml::catalogue::qwen_1_5b, bexlo::ml::load_hub_model);
  return bexlo::worker::run(bexlo::tools::translate::translate_worker(model));
}
