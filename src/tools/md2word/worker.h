#pragma once
#include "worker/frame.h"

namespace bexlo::tools::md2word {

// worker-md2word: its queue and tasks, as the task table has them.
worker::WorkerDef md2word_worker();

}  // namespace bexlo::tools::md2word
