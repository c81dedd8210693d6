#pragma once
#include "worker/frame.h"

namespace bexlo::tools::tts {

// worker-tts: the task tts.process on its queue, as the task table has them.
worker::WorkerDef tts_worker();

}  // namespace bexlo::tools::tts
