// worker-table-generator: tables from a description by a local language
// model, queue table_generator_q. The model is fetched (once) and loaded at
// the first task that needs it; its download shows as that task's progress.
#include "ml/llama_model.h"
#include "ml/models.h"
#include "tools/tabular/worker.h"
#include "worker/download_progress.h"

int main() {
  using namespace bexlo;
  const worker::TaskCall* current = nullptr;
  ml::ModelSlot slot(ml::catalogue::qwen_coder_1_5b, [&current](const ml::ModelFile& file) {
    download::Options options;
    options.on_progress = worker::download_reporter(file.file, current);
    return ml::load_hub_model(file, options);
  });
  return worker::run(tools::tabular::table_generator_worker([&](worker::TaskCall& call) -> ml::TextModel& {
    // The call is only valid during its task, loaded or not.
    struct Forget {
      const worker::TaskCall*& call;
      ~Forget() { call = nullptr; }
    } forget{current};
    current = &call;
    return slot.get();
  }));
}
