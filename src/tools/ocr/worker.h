#pragma once
#include "tools/ocr/ocr.h"
#include "worker/frame.h"

namespace bexlo::tools::ocr {

// worker-ocr: its queue and tasks, as the task table has them.
worker::WorkerDef ocr_worker(Recognizer& recognizer);

}  // namespace bexlo::tools::ocr
