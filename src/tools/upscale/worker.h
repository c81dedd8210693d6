#pragma once
#include "tools/upscale/upscale.h"
#include "worker/frame.h"

namespace bexlo::tools::upscale {

// worker-upscale: its queue and task, as the task table has them.
worker::WorkerDef upscale_worker(Upscaler& upscaler, ModelKeeper& keeper);

}  // namespace bexlo::tools::upscale
