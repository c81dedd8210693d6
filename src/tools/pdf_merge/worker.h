#pragma once
#include "worker/frame.h"

namespace bexlo::tools::pdf_merge {

// worker-merge: its queue and task, as the task table has them.
worker::WorkerDef merge_worker();

}  // namespace bexlo::tools::pdf_merge
