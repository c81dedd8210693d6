// worker-table-generator: tables from a description by a local language
// model, queue table_generator_q. The model is fetched (once) and loaded at
// the first task that needs it; its download shows as that task's progress.
#include "ml/llama_model.h"
#include "ml/models.h"
#include "tools/tabular/worker.h"
#include "worker/worker_model.h"

int main() {
  using namespace bexlo;
  worker::WorkerModel model(
      ml::catalogue::qwen_coder_1_5b,
      [](const ml::ModelFile& file, const download::Options& options) { return ml::load_hub_model(file, options); });
  return worker::run(tools::tabular::table_generator_worker(
      [&model](worker::TaskCall& call) -> ml::TextModel& { return model.get(call); }));
}
