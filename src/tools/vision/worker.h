#pragma once
#include <functional>
#include <memory>

#include "ml/models.h"
#include "ml/text_model.h"
#include "worker/frame.h"

namespace bexlo::tools::vision {

// The local language model when it is on this computer (nothing fetched),
// else nullptr; asked only when both online services fail.
using LocalModelLoader = std::function<std::unique_ptr<ml::TextModel>()>;

// The translation tools' language model loaded with `load` when its file is
// already in the hub cache; nullptr, with nothing fetched, when it is not.
std::unique_ptr<ml::TextModel> cached_local_model(
    const std::function<std::unique_ptr<ml::TextModel>(const ml::ModelFile&)>& load);

// worker-vision: its queue and task, as the task table has them. The
// captioning model is fetched and loaded by the first task (its download is
// that task's PROGRESS step) and kept.
worker::WorkerDef vision_worker(LocalModelLoader local_loader);

}  // namespace bexlo::tools::vision
