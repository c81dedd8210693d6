#include "tools/upscale/upscale.h"

#include <algorithm>
#include <opencv2/dnn_superres.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/atomic_file.h"
#include "core/download.h"
#include "core/log.h"
#include "core/settings.h"
#include "image/image.h"
#include "tools/upscale/png_rows.h"
#include "worker/download_progress.h"
#include "worker/inputs.h"

namespace bexlo::tools::upscale {

namespace fs = std::filesystem;

cv::Size network_input_size(cv::Size size) {
  const int longer = std::max(size.width, size.height);
  if (longer <= kLongestInput) return size;
  const double factor = static_cast<double>(kLongestInput) / longer;
  const int width = static_cast<int>(size.width * factor);
  const int height = static_cast<int>(size.height * factor);
  return {std::max(width, 1), std::max(height, 1)};
}

struct Upscaler::Impl {
  cv::dnn_superres::DnnSuperResImpl network;
  bool loaded = false;
};

Upscaler::Upscaler() : impl_(std::make_unique<Impl>()) {}
Upscaler::~Upscaler() = default;

void Upscaler::load(const fs::path& model) {
  try {
    impl_->network.readModel(model.string());
    impl_->network.setModel("edsr", kScale);
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot load the model " + model.string() + ": " + e.what());
  }
  impl_->loaded = true;
}

bool Upscaler::loaded() const { return impl_->loaded; }

cv::Mat Upscaler::run_network(const cv::Mat& bgr) {
  cv::Mat output;
  try {
    impl_->network.upsample(bgr, output);
  } catch (const cv::Exception& e) {
    // OpenCV's text (its source path, the failed assertion) is for the log.
    log::error("the upscaling network failed: {}", e.what());
    throw std::runtime_error(kUpscaleFailed);
  }
  if (output.cols != bgr.cols * kScale || output.rows != bgr.rows * kScale || output.channels() != 3) {
    log::error("the upscaling network gave {} x {} pixels of {} channels for {} x {}", output.cols, output.rows,
               output.channels(), bgr.cols, bgr.rows);
    throw std::runtime_error(kUpscaleFailed);
  }
  return output;
}

cv::Mat Upscaler::enlarge_whole(const cv::Mat& bgr) {
  if (!impl_->loaded) throw std::logic_error("the upscaling model is not loaded");
  const cv::Size target = network_input_size(bgr.size());
  cv::Mat input = bgr;
  if (target != bgr.size()) cv::resize(bgr, input, target, 0, 0, cv::INTER_AREA);
  return run_network(input);
}

void Upscaler::enlarge_in_strips(const cv::Mat& bgr, const std::function<void(const cv::Mat& rows)>& rows) {
  if (!impl_->loaded) throw std::logic_error("the upscaling model is not loaded");
  const cv::Size target = network_input_size(bgr.size());
  cv::Mat input = bgr;
  if (target != bgr.size()) cv::resize(bgr, input, target, 0, 0, cv::INTER_AREA);
  if (input.cols <= kTile && input.rows <= kTile) {
    rows(run_network(input));
    return;
  }
  // Each tile's margin gives the network the neighbours its convolutions
  // read near the tile's edges; only the tile's own part of the answer is
  // kept, so the seams fall where the network saw past them. Every window
  // has the same size (those at the far edges reach further back instead of
  // being cut), so the network's buffers are made once, not once per shape.
  constexpr int kWindow = kTile + 2 * kTileMargin;
  const auto window_start = [](int tile_start, int side) {
    return std::clamp(tile_start - kTileMargin, 0, std::max(0, side - kWindow));
  };
  cv::Mat strip;
  for (int top = 0; top < input.rows; top += kTile) {
    const int height = std::min(kTile, input.rows - top);
    for (int left = 0; left < input.cols; left += kTile) {
      const cv::Rect tile(left, top, std::min(kTile, input.cols - left), height);
      const cv::Rect seen(window_start(tile.x, input.cols), window_start(tile.y, input.rows),
                          std::min(kWindow, input.cols), std::min(kWindow, input.rows));
      const cv::Mat answer = run_network(input(seen).clone());
      if (strip.empty() || strip.rows != height * kScale || strip.type() != answer.type())
        strip.create(height * kScale, input.cols * kScale, answer.type());
      const cv::Rect kept((tile.x - seen.x) * kScale, (tile.y - seen.y) * kScale, tile.width * kScale,
                          tile.height * kScale);
      answer(kept).copyTo(strip(cv::Rect(tile.x * kScale, 0, kept.width, kept.height)));
    }
    rows(strip);
  }
}

cv::Mat Upscaler::enlarge(const cv::Mat& bgr) {
  std::vector<cv::Mat> strips;
  enlarge_in_strips(bgr, [&strips](const cv::Mat& rows) { strips.push_back(rows.clone()); });
  cv::Mat output;
  cv::vconcat(strips, output);
  return output;
}

Json Upscaler::upscale_file(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir) {
  try {
    return upscale_checked(filename, inputs_dir, outputs_dir);
  } catch (const cv::Exception& e) {
    log::error("upscaling {} failed: {}", filename, e.what());
    throw std::runtime_error(kUpscaleFailed);
  }
}

Json Upscaler::upscale_checked(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir) {
  const fs::path input = inputs_dir / filename;
  cv::Mat image;
  if (worker::stored_input(inputs_dir, filename)) {
    bexlo::image::require_complete(input);  // OpenCV would fill a cut-off file with grey
    image = cv::imread(input.string(), cv::IMREAD_COLOR);
  }
  if (image.empty()) throw std::runtime_error("Could not open or find the image: " + input.string());

  const std::string output_name = fs::path(filename).stem().string() + "_upscaled.png";
  fs::create_directories(outputs_dir);
  // The PNG is written strip by strip as the network makes them: the whole
  // enlargement (16 times the input) is never held, nor its encoded copy.
  const cv::Size input_size = network_input_size(image.size());
  produce_file_atomically(outputs_dir / output_name, [&](const fs::path& part) {
    PngRows png(part, input_size.width * kScale, input_size.height * kScale);
    enlarge_in_strips(image, [&png](const cv::Mat& rows) {
      if (rows.type() != CV_8UC3) throw std::runtime_error(kUpscaleFailed);
      png.write(rows);
    });
    png.finish();
  });
  return Json{{"status", "Image upscaled successfully"},
              {"output_file", output_name},
              {"download_url", "/outputs/" + output_name}};
}

ModelKeeper::ModelKeeper(Upscaler& upscaler, fs::path model, std::string url)
    : upscaler_(upscaler), model_(std::move(model)), url_(std::move(url)) {}

void ModelKeeper::prepare(const worker::TaskCall* call) {
  if (!fs::exists(model_)) {
    log::info("Downloading EDSR_x4 model (38MB) for high-quality upscaling...");
    download::Options options;
    options.on_progress = worker::download_reporter(kModelFile, call);
    download::ensure_file(url_, model_, options);
    log::info("Download complete.");
  }
  log::info("Loading OpenCV EDSR model...");
  upscaler_.load(model_);
  log::info("Model loaded.");
}

void ModelKeeper::prepare_at_start() {
  cv::setNumThreads(settings::cpu_threads());
  try {
    prepare(nullptr);
    failure_.reset();
  } catch (const std::exception& e) {
    failure_ = e.what();
    log::error("The upscaling model is not available: {}", e.what());
  }
}

void ModelKeeper::require(const worker::TaskCall* call) {
  if (upscaler_.loaded()) return;
  try {
    prepare(call);
    failure_.reset();
  } catch (const std::exception& e) {
    failure_ = e.what();
    log::error("The upscaling model is not available: {}", e.what());
    throw std::runtime_error("The upscaling model " + model_.string() + " is not available: " + e.what());
  }
}

}  // namespace bexlo::tools::upscale
