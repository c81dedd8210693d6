#pragma once
#include "worker/frame.h"

namespace bexlo::tools::transcribe {

// worker-whisper: its queue and task, as the task table has them.
worker::WorkerDef transcribe_worker();

}  // namespace bexlo::tools::transcribe
