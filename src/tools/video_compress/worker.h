#pragma once
#include "worker/frame.h"

namespace bexlo::tools::video {

// worker-video-compress: its queue and both tasks, as the task table has them.
worker::WorkerDef video_compress_worker();

}  // namespace bexlo::tools::video
