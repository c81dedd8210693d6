#pragma once
#include "worker/frame.h"

namespace bexlo::tools::webp {

// worker-webp: its queue from the task table and webp_convert.process.
worker::WorkerDef webp_worker();

}  // namespace bexlo::tools::webp
