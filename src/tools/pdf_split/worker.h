#pragma once
#include "worker/frame.h"

namespace bexlo::tools::pdf_split {

// worker-split: its queue and tasks, as the task table has them.
worker::WorkerDef split_worker();

}  // namespace bexlo::tools::pdf_split
