#include "tools/image_edit/image_edit.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/atomic_file.h"
#include "image/image.h"
#include "image/tool_files.h"
#include "tools/image_edit/image_pdf.h"
#include "worker/inputs.h"

namespace bexlo::tools::image_edit {
namespace {

namespace fs = std::filesystem;

constexpr double kPdfDpi = 100.0;

void make_outputs(const Folders& folders) { fs::create_directories(folders.outputs); }

// Opened upright: a photograph taken on its side comes out as every viewer
// showed it, whatever the output format keeps of its EXIF tags.
image::Image open_upright(const fs::path& input) { return image::load(input, {.upright = true, .sequential = true}); }

// What a PDF page can show: alpha dropped (the colours under it stay),
// palettes already expanded by libvips, grey kept grey and CMYK kept CMYK.
image::Image pdf_ready(const image::Image& opened) {
  switch (opened.mode()) {
    case image::Mode::grey:
      return opened.eight_bit() ? opened : image::high_bytes(opened);
    case image::Mode::cmyk:
      if (opened.eight_bit()) return opened;
      return image::to_rgb(opened);
    default:
      return image::to_rgb(opened);
  }
}

int corner(double value, const char* what) {
  if (!std::isfinite(value) || std::abs(value) > static_cast<double>(std::numeric_limits<int>::max() / 2)) {
    throw std::invalid_argument(std::string("Crop ") + what + " is out of range");
  }
  return static_cast<int>(std::trunc(value));
}

}  // namespace

Json image_to_pdf(const std::string& filename, const Folders& folders) {
  const fs::path input = worker::existing_input(folders.inputs, filename);
  const std::string name = image::base_name(filename) + ".pdf";
  image::Image picture = pdf_ready(open_upright(input));
  make_outputs(folders);
  produce_file_atomically(folders.outputs / name,
                          [&](const fs::path& part) { write_picture_pdf(picture, part, kPdfDpi); });
  return {{"output_file", name}, {"download_url", "/outputs/" + name}, {"status", "Converted to PDF successfully"}};
}

Json convert_format(const std::string& filename, const std::string& direction, const Folders& folders) {
  const fs::path input = worker::existing_input(folders.inputs, filename);
  if (direction != "to_png" && direction != "to_jpg") throw std::invalid_argument("Invalid conversion direction");
  const bool to_png = direction == "to_png";
  const std::string name = image::base_name(filename) + (to_png ? "_converted.png" : "_converted.jpg");
  image::Image opened = open_upright(input);
  make_outputs(folders);
  if (to_png) {
    // PNG keeps the image's own mode: a palette image stays a palette image.
    image::save_palette_png(opened, folders.outputs / name);
  } else {
    // RGBA, grey with alpha and palettes with a transparent entry all load
    // with an alpha channel: they carry transparency.
    image::save_jpeg(image::prepare_for_jpeg(opened, opened.has_alpha()), folders.outputs / name);
  }
  return {{"output_file", name}, {"status", "Format converted successfully"}};
}

Json crop_and_resize(const std::string& filename, const CropBox& box, long long target_width, long long target_height,
                     const Folders& folders) {
  const fs::path input = worker::existing_input(folders.inputs, filename);
  const int left = corner(box.x, "x");
  const int top = corner(box.y, "y");
  const int right = corner(box.x + box.width, "width");
  const int bottom = corner(box.y + box.height, "height");
  if (right <= left || bottom <= top) {
    throw std::invalid_argument("Crop area is empty: " + std::to_string(right - left) + " x " +
                                std::to_string(bottom - top) + " pixels");
  }
  if (static_cast<std::uint64_t>(right - left) * static_cast<std::uint64_t>(bottom - top) > image::kMaxPixels) {
    throw std::invalid_argument("Crop area is too large");
  }
  if (target_width <= 0 || target_height <= 0) {
    throw std::invalid_argument("Target size must be positive: " + std::to_string(target_width) + " x " +
                                std::to_string(target_height));
  }
  if (target_width > std::numeric_limits<int>::max() || target_height > std::numeric_limits<int>::max() ||
      static_cast<std::uint64_t>(target_width) * static_cast<std::uint64_t>(target_height) > image::kMaxPixels) {
    throw std::invalid_argument("Target size is too large");
  }
  const std::string name = image::base_name(filename) + "_resized.jpg";
  // A crop reads only the rows it needs, and a cut-off file would give grey ones.
  image::require_complete(input);
  image::Image upright = open_upright(input);
  image::Image cropped = image::crop(upright, left, top, right - left, bottom - top);
  image::Image resized = image::resize_exact(cropped, static_cast<int>(target_width), static_cast<int>(target_height));
  make_outputs(folders);
  // The ICC profile and resolution travel with the pixels through every step.
  image::save_jpeg(image::prepare_for_jpeg(resized, resized.has_alpha()), folders.outputs / name);
  return {{"output_file", name}, {"status", "Cropped and resized successfully"}};
}

}  // namespace bexlo::tools::image_edit
