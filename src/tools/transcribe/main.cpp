// worker-whisper: file transcription with whisper.cpp, queue whisper_q.
#include "speech/whisper.h"
#include "tools/transcribe/worker.h"

int main() {
  using namespace bexlo;
  // Before anything starts a program: the back ends are found through it.
  speech::prepare_process_env();
  return worker::run(tools::transcribe::transcribe_worker());
}
