#pragma once
#include "worker/frame.h"

namespace bexlo::tools::logo_watermark {

// worker-logo-watermark: its queue and task, as the task table has them.
worker::WorkerDef logo_watermark_worker();

}  // namespace bexlo::tools::logo_watermark
