#pragma once
#include "worker/frame.h"
#include "worker/worker_model.h"

namespace bexlo::tools::translate {

// Fetches (when needed) and loads a model file; `options` carry the progress
// of the download.
using ModelLoader = worker::ModelLoader;

// worker-translate: its queue and tasks, as the task table has them. Both
// tasks share one model, loaded with `loader` by the first task that needs
// it, whose PROGRESS step shows the download.
worker::WorkerDef translate_worker(ModelLoader loader);

}  // namespace bexlo::tools::translate
