// worker-summarize's definition with a scripted model in place of llama.cpp.
#include "language_workers/scripted_loader.h"
#include "tools/summarize/worker.h"

int main() {
  bexlo::ml::ModelSlot model(bexlo::ml::catalogue::qwen_1_5b, bexlo::language_testing::load_scripted_model);
  return bexlo::worker::run(bexlo::tools::summarize::summarize_worker(model));
}
