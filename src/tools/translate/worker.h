#pragma once
#include <functional>
#include <memory>

#include "core/download.h"
#include "ml/models.h"
#include "worker/frame.h"

namespace bexlo::tools::translate {

// Fetches (when needed) and loads a model file; `options` carry the progress
// of the download.
using ModelLoader =
    std::function<std::unique_ptr<ml::TextModel>(const ml::ModelFile& file, const download::Options& options)>;

// worker-translate: its queue and tasks, as the task table has them. Both
// tasks share one model, loaded with `loader` by the first task that needs
// it, whose PROGRESS step shows the download.
worker::WorkerDef translate_worker(ModelLoader loader);

}  // namespace bexlo::tools::translate
