#pragma once
#include "worker/frame.h"

namespace bexlo::tools::pdf2word {

// worker-pdf2word: its queue and tasks, as the task table has them.
worker::WorkerDef pdf2word_worker();

}  // namespace bexlo::tools::pdf2word
