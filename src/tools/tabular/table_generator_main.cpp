// worker-table-generator: tables from a description by a local language
// model, queue table_generator_q. The model is loaded at the first task.
#include "ml/llama_model.h"
#include "ml/models.h"
#include "tools/tabular/worker.h"

int main() {
  bexlo::ml::ModelSlot slot(bexlo::ml::catalogue::qwen_coder_1_5b, bexlo::ml::load_hub_model);
  return bexlo::worker::run(
      bexlo::tools::tabular::table_generator_worker([&slot]() -> bexlo::ml::TextModel& { return slot.get(); }));
}
