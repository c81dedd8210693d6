#include "tools/logo_watermark/watermarker.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <system_error>

#include "image/image.h"
#include "image/tool_files.h"

namespace bexlo::tools::logo_watermark {
namespace {

namespace fs = std::filesystem;

constexpr int kPreviewQuality = 85;

bool is_jpeg_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".jpg" || ext == ".jpeg";
}

image::Image prepared_logo(const fs::path& path, bool remove_white_bg) {
  image::Image logo = image::to_rgba(image::load(path));
  if (!remove_white_bg) return logo;
  image::Pixels pixels = image::to_pixels(logo);
  remove_white_background(pixels.data);
  return image::from_pixels(pixels);
}

void write_preview(const fs::path& watermarked, const fs::path& dest) {
  const image::Image written = image::load(watermarked, {.sequential = true});
  const PixelSize size = preview_size({written.width(), written.height()});
  image::Image preview = written;
  if (size.width != written.width() || size.height != written.height()) {
    preview = image::resize_exact(written, size.width, size.height);
  }
  image::save_jpeg(image::to_rgb(preview), dest, {.quality = kPreviewQuality, .chroma_subsampling = true});
}

}  // namespace

Json LogoWatermarker::process(const WatermarkRequest& request) const {
  const fs::path main_path = image::existing_input(inputs_dir_, request.main_img_filename);
  const fs::path logo_path = image::existing_input(inputs_dir_, request.logo_img_filename);
  const PlacementRequest& placement = request.placement;

  const image::Image main = image::load(main_path, {.upright = true, .sequential = true});
  const PixelSize main_size{main.width(), main.height()};
  image::Image logo = prepared_logo(logo_path, request.remove_white_bg);
  const PixelSize size = logo_size(main_size, {logo.width(), logo.height()}, placement.logo_width_percent);
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > image::kMaxPixels) {
    throw std::invalid_argument("The logo would be too large: " + std::to_string(size.width) + " x " +
                                std::to_string(size.height) + " pixels.");
  }
  logo = image::rotate(image::resize_exact(logo, size.width, size.height), placement.rotation_degree);
  const PixelBox area =
      logo_area(main_size, {logo.width(), logo.height()}, placement.center_x_percent, placement.center_y_percent);

  image::Image result = image::compose_over(image::to_rgba(main), logo, area.left, area.top);
  if (main.mode() == image::Mode::rgb) result = image::to_rgb(result);
  // A grey or CMYK JPEG comes out of composing with an alpha channel, which
  // JPEG cannot hold; its pixels are opaque, so laying it on white changes
  // nothing that shows.
  if (is_jpeg_extension(main_path) && result.has_alpha()) result = image::flatten_on_white(result);
  result = image::with_profile_and_resolution_of(result, main);

  const std::string base = image::base_name(request.main_img_filename);
  const std::string output_name = base + "_watermarked" + main_path.extension().string();
  const std::string preview_name = base + "_preview.jpg";
  fs::create_directories(outputs_dir_);
  const fs::path output = outputs_dir_ / output_name;
  image::save_by_extension(result, output);
  try {
    write_preview(output, outputs_dir_ / preview_name);
  } catch (...) {
    std::error_code ec;
    fs::remove(output, ec);  // both outputs or neither
    throw;
  }
  return Json{{"status", "SUCCESS"}, {"output_file", output_name}, {"preview_file", preview_name}};
}

}  // namespace bexlo::tools::logo_watermark
