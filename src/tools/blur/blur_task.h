#pragma once
// The blurring task on one stored file: images as one frame, videos as a
// stream of frames, the result record with the output address or the error.
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "tools/blur/frame_blur.h"

namespace bexlo::tools::blur {

enum class InputKind { Image, Video, Unsupported };

// By the text after the last "." of the path, in any case.
InputKind input_kind(const std::filesystem::path& input);

struct TaskPlaces {
  std::filesystem::path inputs_dir;   // the only folder inputs are read from
  std::filesystem::path outputs_dir;  // where "blurred_" + the input name is written
};

// Blurs `input` into outputs/blurred_<name>: {"download_url", "detectors":
// the files of the detectors that ran, in stage order}. Every failure comes back inside
// the record ({"error": ...}); the trace goes to the log. `progress` hears
// "Blurring frame N of M" steps for videos.
Json blur_file(FrameBlurrer& blurrer, const std::filesystem::path& input, const TaskPlaces& places,
               const std::function<void(const std::string&)>& progress = {});

}  // namespace bexlo::tools::blur
