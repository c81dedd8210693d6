#include "tools/webp/webp.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/text.h"
#include "image/image.h"
#include "image/tool_files.h"
#include "worker/inputs.h"

namespace bexlo::tools::webp {
namespace {

namespace fs = std::filesystem;

std::string normalised_format(const std::string& target_format) {
  std::string format(text::trim(target_format));
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
  return format == "jpg" ? "jpeg" : format;
}

}  // namespace

Json convert_webp(const std::string& filename, const std::string& target_format, const fs::path& inputs_dir,
                  const fs::path& outputs_dir) {
  const fs::path input = worker::existing_input(inputs_dir, filename);
  try {
    const std::string format = normalised_format(target_format);
    if (format != "png" && format != "jpeg") throw std::invalid_argument("Unsupported target format");
    const std::string name = image::base_name(filename) + "." + format;
    image::Image opened = image::load(input, {.upright = true, .sequential = true});
    fs::create_directories(outputs_dir);
    if (format == "png") {
      image::save_png(opened, outputs_dir / name);
    } else {
      // libvips loads a WebP with transparency as RGBA and one without as RGB.
      image::save_jpeg(image::prepare_for_jpeg(opened, opened.has_alpha()), outputs_dir / name);
    }
    return {{"output_file", name}, {"status", "SUCCESS"}};
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("WebP conversion failed: ") + e.what());
  }
}

}  // namespace bexlo::tools::webp
