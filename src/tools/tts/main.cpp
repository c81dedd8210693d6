// worker-tts: speech synthesis with the online neural voices, the offline
// voice standing in when the service cannot be reached; queue tts_q.
#include "tools/tts/worker.h"

int main() { return bexlo::worker::run(bexlo::tools::tts::tts_worker()); }
