#pragma once
#include <filesystem>
#include <string>

#include "core/json.h"
#include "tools/logo_watermark/placement.h"

namespace bexlo::tools::logo_watermark {

struct WatermarkRequest {
  std::string main_img_filename;  // stored names in the inputs folder
  std::string logo_img_filename;
  PlacementRequest placement;
  bool remove_white_bg = false;
};

// Places a logo on a main image and writes the result in the main image's
// own format, colour profile and resolution, with a small JPEG preview.
class LogoWatermarker {
 public:
  LogoWatermarker(std::filesystem::path inputs_dir, std::filesystem::path outputs_dir)
      : inputs_dir_(std::move(inputs_dir)), outputs_dir_(std::move(outputs_dir)) {}

  // Writes <base>_watermarked<ext> and <base>_preview.jpg and returns
  // {"status": "SUCCESS", "output_file", "preview_file"}. Throws
  // std::runtime_error or std::invalid_argument; then neither file exists.
  Json process(const WatermarkRequest& request) const;

 private:
  std::filesystem::path inputs_dir_;
  std::filesystem::path outputs_dir_;
};

}  // namespace bexlo::tools::logo_watermark
