#include "background/remove_background.h"

#include <opencv2/core.hpp>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "background/u2net.h"
#include "core/download.h"
#include "core/log.h"
#include "core/model_table.h"
#include "core/settings.h"
#include "image/image.h"
#include "image/tool_files.h"
#include "worker/download_progress.h"

namespace bexlo::background {
namespace {

namespace fs = std::filesystem;

void tell(const StepReport& report, const std::string& step) {
  log::info("{}", step);
  if (report) report(step);
}

}  // namespace

ModelSource default_model_source() {
  const models::Model& model = models::get("u2net");
  return {models::folder(model), models::file_url(model, model.files.front())};
}

fs::path ensure_u2net_model(const ModelSource& source, const DownloadReport& progress) {
  const fs::path dest = source.folder / kU2NetFileName;
  std::error_code ec;
  if (fs::is_regular_file(dest, ec)) return dest;
  download::Options options;
  options.on_progress = progress ? progress : worker::download_reporter(kU2NetFileName);
  try {
    return download::ensure_file(source.url, dest, options);
  } catch (const std::exception& e) {
    throw std::runtime_error("The background removal model " + dest.string() +
                             " is missing and could not be fetched from " + source.url + ": " + e.what());
  }
}

Json remove_background(const fs::path& input, const fs::path& outputs_dir, const RemoveOptions& options) {
  std::error_code ec;
  if (!fs::is_regular_file(input, ec)) throw std::runtime_error("Input file not found: " + input.string());
  // OpenCV's pool shares the machine like every other worker does.
  cv::setNumThreads(settings::cpu_threads());

  // Upright by EXIF: the PNG carries no orientation tag, so the cut-out
  // must already stand the way the photograph was shown. The decoded image
  // is let go once its pixels are copied out.
  image::Pixels pixels;
  std::optional<std::string> profile;
  image::Resolution resolution;
  {
    const image::Image source = image::load(input, {.upright = true});
    // An RGB profile stays true of the RGB output; a grey or CMYK one would not.
    if (source.mode() == image::Mode::rgb || source.mode() == image::Mode::rgba) profile = source.icc_profile();
    resolution = source.resolution();
    pixels = image::to_pixels(image::to_rgb(source));
  }
  const cv::Mat rgb(pixels.height, pixels.width, CV_8UC3, pixels.data.data());

  const fs::path model =
      ensure_u2net_model(options.model ? *options.model : default_model_source(), options.download_progress);
  tell(options.report, "Finding the foreground");
  cv::Mat mask;
  {
    std::optional<U2Net> net;  // loaded for this image only
    try {
      net.emplace(model);
    } catch (const std::runtime_error& e) {
      // A damaged file stays where it is; removing it lets the next task fetch it again.
      throw std::runtime_error(std::string(e.what()) + "; remove it to have it fetched again");
    }
    mask = net->predict_mask(rgb);
  }
  tell(options.report, "Refining the edges");
  image::Pixels out{rgb.cols, rgb.rows, 4, {}};
  out.data.resize(static_cast<std::size_t>(rgb.cols) * rgb.rows * 4);
  cv::Mat rgba(rgb.rows, rgb.cols, CV_8UC4, out.data.data());
  cut_out(rgb, std::move(mask), rgba, options.matting);
  pixels = {};  // rgb's storage
  const std::string name = image::base_name(input.filename().string()) + "_nobg.png";
  fs::create_directories(outputs_dir);
  // libvips reads the buffer in place while it writes, so no second copy.
  const vips::VImage cutout =
      vips::VImage::new_from_memory(out.data.data(), out.data.size(), out.width, out.height, 4, VIPS_FORMAT_UCHAR)
          .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  image::save_png(image::with_icc_profile(image::with_resolution(image::Image(cutout), resolution), profile),
                  outputs_dir / name);
  return Json{{"output_file", name}, {"status", "Background removed successfully"}};
}

}  // namespace bexlo::background
