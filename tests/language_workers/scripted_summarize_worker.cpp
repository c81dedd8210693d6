// worker-summarize's definition with a scripted model in place of llama.cpp.
#include "language_workers/scripted_loader.h"
#include "tools/summarize/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::summarize::summarize_worker(
      [](const ml::ModelFile& file, const download::Options&) { return language_testing::load_scripted_model(file); }));
}
