#pragma once
#include <memory>

#include "tools/blur/frame_blur.h"
#include "worker/frame.h"

namespace bexlo::tools::blur {

inline constexpr const char* kPoseModelFile = "yolov8n-pose.onnx";
inline constexpr const char* kDetectModelFile = "yolov8n.onnx";

// The detector files in the tool folder, each fetched first from its
// address setting when missing (progress in the log), and the cascades of
// the OpenCV data folder. A failed fetch is logged; loading then reports it.
DetectorFiles prepare_detector_files();

// worker-blur: its queue and task, as the task table has them. The blurrer
// is made at worker start, before the first task.
worker::WorkerDef blur_worker(std::unique_ptr<FrameBlurrer>& blurrer);

}  // namespace bexlo::tools::blur
