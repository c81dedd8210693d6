#pragma once
// webp_convert.process: a WebP image to PNG or JPEG.
#include <filesystem>
#include <string>

#include "core/json.h"

namespace bexlo::tools::webp {

// `target_format` "png" or "jpg"/"jpeg" (any case, white space around it
// ignored); writes "<base>.png" or "<base>.jpeg" into outputs_dir. Failures
// after the input is found throw "WebP conversion failed: " + the reason.
Json convert_webp(const std::string& filename, const std::string& target_format,
                  const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir);

}  // namespace bexlo::tools::webp
