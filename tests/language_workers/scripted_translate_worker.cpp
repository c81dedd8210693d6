// worker-translate's definition with a scripted model in place of llama.cpp.
#include "language_workers/scripted_loader.h"
#include "tools/translate/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(tools::translate::translate_worker(
      [](const ml::ModelFile& file, const download::Options&) { return language_testing::load_scripted_model(file); }));
}
