#pragma once
#include "worker/frame.h"

namespace bexlo::tools::models {

// worker-models: its queue from the task table and models.fetch, which
// fetches one model of the model table by name.
worker::WorkerDef models_worker();

}  // namespace bexlo::tools::models
