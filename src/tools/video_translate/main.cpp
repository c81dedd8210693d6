// worker-video-translate: videos transcribed, their subtitles translated on
// the 7B language model and put back into the video, queue video_translate_q.
#include "ml/llama_model.h"
#include "speech/whisper.h"
#include "tools/video_translate/worker.h"

int main() {
  using namespace bexlo;
  speech::prepare_process_env();
  return worker::run(tools::video_translate::video_translate_worker(
      [](const download::Options& options) { return ml::load_llm_7b(options); }));
}
