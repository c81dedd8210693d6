#pragma once
#include "tools/content_tracker/tracker.h"
#include "worker/frame.h"

namespace bexlo::tools::content_tracker {

// worker-content-tracker: its queue and task, as the task table has them.
worker::WorkerDef tracker_worker(const Tracker& tracker);

}  // namespace bexlo::tools::content_tracker
