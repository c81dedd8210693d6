#pragma once
#include "tools/kvkk/recogniser.h"
#include "worker/frame.h"

namespace bexlo::tools::kvkk {

// worker-kvkk: its queue and task, as the task table has them. The
// recogniser is loaded by the first task that selects name, address or other.
worker::WorkerDef kvkk_worker(RecogniserKeeper& keeper);

}  // namespace bexlo::tools::kvkk
