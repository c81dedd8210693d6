#pragma once
// The image editing tasks of worker-image-edit. Each reads a stored input
// from `inputs_dir`, writes one file into `outputs_dir` (through a .part
// file, so a failure leaves nothing there) and returns its result record;
// failures throw with the message the task fails with.
#include <filesystem>
#include <string>

#include "core/json.h"

namespace bexlo::tools::image_edit {

struct Folders {
  std::filesystem::path inputs;
  std::filesystem::path outputs;
};

// One PDF page with the image at 100 dpi: "<base>.pdf".
Json image_to_pdf(const std::string& filename, const Folders& folders);

// "to_png" or "to_jpg": "<base>_converted.png" / "<base>_converted.jpg".
Json convert_format(const std::string& filename, const std::string& direction, const Folders& folders);

// The crop box in pixels of the upright image, as the browser showed it.
struct CropBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
// Crops (corners cut toward zero, outside areas black or transparent),
// resizes to exactly target_width x target_height and writes
// "<base>_resized.jpg" with the image's ICC profile and resolution.
Json crop_and_resize(const std::string& filename, const CropBox& box, long long target_width, long long target_height,
                     const Folders& folders);

}  // namespace bexlo::tools::image_edit
