#pragma once
#include <functional>
#include <memory>

#include "core/download.h"
#include "ml/text_model.h"
#include "worker/frame.h"

namespace bexlo::tools::video_translate {

// Makes the translation model for one task (fetching it when needed);
// `options` carry the download's progress.
using TaskModelLoader = std::function<std::unique_ptr<ml::TextModel>(const download::Options& options)>;

// worker-video-translate: its queue and its one task, as the task table has
// them. Each task loads its own model with `loader` and drops it after the
// translation, so the worker holds no model between tasks.
worker::WorkerDef video_translate_worker(TaskModelLoader loader);

}  // namespace bexlo::tools::video_translate
