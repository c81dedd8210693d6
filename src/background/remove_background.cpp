#include "background/remove_background.h"

#include <opencv2/core.hpp>
#include <stdexcept>
#include <system_error>

#include "background/u2net.h"
#include "core/download.h"
#include "core/log.h"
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

ModelSource default_model_source() { return {settings::u2net_home(), settings::u2net_model_url()}; }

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

  // Upright by EXIF: the PNG carries no orientation tag, so the cut-out
  // must already stand the way the photograph was shown.
  const image::Image source = image::load(input, {.upright = true});
  image::Pixels pixels = image::to_pixels(image::to_rgb(source));
  const cv::Mat rgb(pixels.height, pixels.width, CV_8UC3, pixels.data.data());

  const fs::path model =
      ensure_u2net_model(options.model ? *options.model : default_model_source(), options.download_progress);
  tell(options.report, "Finding the foreground");
  cv::Mat mask;
  {
    U2Net net(model);  // loaded for this image only
    mask = net.predict_mask(rgb);
  }
  tell(options.report, "Refining the edges");
  image::Pixels out{rgb.cols, rgb.rows, 4, {}};
  out.data.resize(static_cast<std::size_t>(rgb.cols) * rgb.rows * 4);
  cv::Mat rgba(rgb.rows, rgb.cols, CV_8UC4, out.data.data());
  cut_out(rgb, mask, rgba, options.matting);
  mask.release();
  pixels = {};  // rgb's storage
  const std::string name = image::base_name(input.filename().string()) + "_nobg.png";
  fs::create_directories(outputs_dir);
  image::save_png(image::with_profile_and_resolution_of(image::from_pixels(out), source), outputs_dir / name);
  return Json{{"output_file", name}, {"status", "Background removed successfully"}};
}

}  // namespace bexlo::background
