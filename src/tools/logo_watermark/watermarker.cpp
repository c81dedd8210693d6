#include "tools/logo_watermark/watermarker.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "image/image.h"
#include "image/tool_files.h"
#include "worker/inputs.h"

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

// The logo laid over the main image with the over operator. An opaque main
// image (no alpha channel) takes the blend in one pass of 8-bit arithmetic,
// out = (a x logo + (255 - a) x main) / 255, which is what the over operator
// gives on an opaque base (within one level of its floating-point rounding),
// reading the main image once, as its streaming load needs; regions the logo does not reach are
// copied as they are, so a large photograph does not go through
// floating-point compositing for a logo a small part of its size. A main
// image with transparency is composed in full.
image::Image composed(const image::Image& main, const image::Image& logo, const PixelBox& area) {
  if (main.has_alpha()) return image::compose_over(image::to_rgba(main), logo, area.left, area.top);
  const image::Image base = image::to_rgb(main);
  const long long left = std::max(area.left, 0);
  const long long top = std::max(area.top, 0);
  const long long right = std::min<long long>(static_cast<long long>(area.left) + logo.width(), base.width());
  const long long bottom = std::min<long long>(static_cast<long long>(area.top) + logo.height(), base.height());
  vips::VImage out = base.vips();
  if (right > left && bottom > top) {  // else the logo lies wholly outside
    try {
      const int x = static_cast<int>(left), y = static_cast<int>(top);
      const int w = static_cast<int>(right - left), h = static_cast<int>(bottom - top);
      const vips::VImage over = image::to_rgba(logo).vips().extract_area(x - area.left, y - area.top, w, h);
      auto placed = [&](const vips::VImage& part) {
        return part.embed(x, y, base.width(), base.height(), vips::VImage::option()->set("extend", VIPS_EXTEND_BLACK));
      };
      out = placed(over.extract_band(3))
                .ifthenelse(placed(over.extract_band(0, vips::VImage::option()->set("n", 3))), out,
                            vips::VImage::option()->set("blend", true))
                .cast(VIPS_FORMAT_UCHAR)
                .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    } catch (const vips::VError& error) {
      throw image::ImageError(std::string("Cannot compose images: ") + error.what());
    }
  }
  // A grey or CMYK main image comes out with an (opaque) alpha channel, as
  // composing gives it.
  return main.mode() == image::Mode::rgb ? image::Image(out) : image::to_rgba(image::Image(out));
}

// The written JPEG decoded at 1/2, 1/4 or 1/8 of its size (the decoder
// scales in the DCT, far cheaper than decoding every pixel), while that
// stays at least twice the preview on both axes, so the Lanczos filter still
// makes the last shrink; the written image itself when that gains nothing.
image::Image preview_source(const image::Image& written, const fs::path& path, PixelSize target) {
  const char* loader = nullptr;
  if (written.vips().get_typeof(VIPS_META_LOADER) == 0 ||
      vips_image_get_string(written.vips().get_image(), VIPS_META_LOADER, &loader) != 0 ||
      !std::string_view(loader).starts_with("jpegload")) {
    vips_error_clear();
    return written;
  }
  int shrink = 1;
  while (shrink < 8 && written.width() / (shrink * 2) >= 2 * target.width &&
         written.height() / (shrink * 2) >= 2 * target.height)
    shrink *= 2;
  if (shrink == 1) return written;
  try {
    return image::Image(vips::VImage::jpegload(
        path.c_str(), vips::VImage::option()->set("shrink", shrink)->set("access", VIPS_ACCESS_SEQUENTIAL)));
  } catch (const vips::VError& error) {
    throw image::ImageError("Cannot open image " + path.string() + ": " + error.what());
  }
}

void write_preview(const fs::path& watermarked, const fs::path& dest) {
  const image::Image written = image::load(watermarked, {.sequential = true});
  const PixelSize size = preview_size({written.width(), written.height()});
  image::Image preview = written;
  if (size.width != written.width() || size.height != written.height()) {
    preview = image::resize_exact(preview_source(written, watermarked, size), size.width, size.height);
  }
  image::save_jpeg(image::to_rgb(preview), dest, {.quality = kPreviewQuality, .chroma_subsampling = true});
}

}  // namespace

Json LogoWatermarker::process(const WatermarkRequest& request) const {
  const fs::path main_path = worker::existing_input(inputs_dir_, request.main_img_filename);
  const fs::path logo_path = worker::existing_input(inputs_dir_, request.logo_img_filename);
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

  image::Image result = composed(main, logo, area);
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
