#pragma once
#include "worker/frame.h"

namespace bexlo::background {

// Adds image_edit.remove_background (one positional argument: the stored
// input name) to worker-image-edit's task list.
void add_remove_background_task(worker::WorkerDef& worker);

}  // namespace bexlo::background
