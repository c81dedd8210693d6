// worker-translate's definition with a scripted model in place of llama.cpp.
#include "language_workers/scripted_loader.h"
#include "tools/translate/worker.h"

int main() {
  using namespace bexlo;
  return worker::run(
      tools::translate::translate_worker([](const ml::ModelFile& file, const download::Options& options) {
        // As a fetch of the whole file would report it.
        if (options.on_progress) options.on_progress({1000, 1000});
        return language_testing::load_scripted_model(file);
      }));
}
