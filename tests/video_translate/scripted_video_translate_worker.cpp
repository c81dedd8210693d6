// worker-video-translate's definition with a scripted model in place of
// llama.cpp (see tests/language_workers/scripted_loader.h).
#include "language_workers/scripted_loader.h"
#include "speech/whisper.h"
#include "tools/video_translate/worker.h"

int main() {
  using namespace bexlo;
  speech::prepare_process_env();
  return worker::run(tools::video_translate::video_translate_worker([](const download::Options& options) {
    // As a fetch of the whole file would report it.
    if (options.on_progress) options.on_progress({1000, 1000});
    return language_testing::load_scripted_model(ml::catalogue::qwen_7b_first);
  }));
}
