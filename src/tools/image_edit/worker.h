#pragma once
#include "worker/frame.h"

namespace bexlo::tools::image_edit {

// Adds the image editing tasks of this folder to `worker` (which may carry
// others of worker-image-edit's tasks beside them).
void add_image_edit_tasks(worker::WorkerDef& worker);

// worker-image-edit with its queue from the task table and the tasks above.
worker::WorkerDef image_edit_worker();

}  // namespace bexlo::tools::image_edit
