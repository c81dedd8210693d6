// worker-translate: documents and texts translated on the local language
// model, queue translate_document_q.
#include "ml/llama_model.h"
#include "tools/translate/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::translate::translate_worker(
      [](const ml::ModelFile& file, const download::Options& options) { return ml::load_hub_model(file, options); }));
}
