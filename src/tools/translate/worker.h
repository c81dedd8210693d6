#pragma once
#include "ml/models.h"
#include "worker/frame.h"

namespace bexlo::tools::translate {

// worker-translate: its queue and tasks, as the task table has them. Both
// tasks share `model`, loaded by the first task that needs it.
worker::WorkerDef translate_worker(ml::ModelSlot& model);

}  // namespace bexlo::tools::translate
