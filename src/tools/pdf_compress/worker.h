#pragma once
#include "worker/frame.h"

namespace bexlo::tools::pdf_compress {

// worker-compress: its queue and tasks, as the task table has them.
worker::WorkerDef compress_worker();

}  // namespace bexlo::tools::pdf_compress
