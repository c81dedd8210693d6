#include "tools/inpaint/lama.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/download.h"
#include "core/log.h"
#include "ml/torchscript.h"
#include "worker/download_progress.h"

namespace bexlo::tools::inpaint {

namespace fs = std::filesystem;

namespace {

// Index of the mirrored pixel for position i of a side of n pixels, the
// pattern 0 1 .. n-1 n-1 .. 1 0 0 1 .. repeating.
int mirrored(int i, int n) {
  const int period = 2 * n;
  const int r = i % period;
  return r < n ? r : period - 1 - r;
}

}  // namespace

int padded_side(int side, int multiple) { return (side + multiple - 1) / multiple * multiple; }

image::Pixels pad_mirrored(const image::Pixels& pixels, int multiple) {
  image::Pixels out;
  out.width = padded_side(pixels.width, multiple);
  out.height = padded_side(pixels.height, multiple);
  out.channels = pixels.channels;
  if (out.width == pixels.width && out.height == pixels.height) return pixels;
  const size_t c = pixels.channels;
  out.data.resize(static_cast<size_t>(out.width) * out.height * c);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* from = pixels.data.data() + static_cast<size_t>(mirrored(y, pixels.height)) * pixels.width * c;
    std::uint8_t* to = out.data.data() + static_cast<size_t>(y) * out.width * c;
    std::copy(from, from + pixels.width * c, to);
    for (int x = pixels.width; x < out.width; ++x) {
      const std::uint8_t* pixel = from + static_cast<size_t>(mirrored(x, pixels.width)) * c;
      std::copy(pixel, pixel + c, to + static_cast<size_t>(x) * c);
    }
  }
  return out;
}

LamaNetwork::LamaNetwork(const fs::path& model) : module_(std::make_unique<ml::TorchScriptModule>(model)) {}
LamaNetwork::~LamaNetwork() = default;

image::Pixels LamaNetwork::fill(const image::Pixels& rgb, const image::Pixels& mask) {
  if (rgb.channels != 3 || mask.channels != 1 || rgb.width != mask.width || rgb.height != mask.height) {
    throw std::invalid_argument("the network takes RGB pixels and a one-band mask of the same size");
  }
  const image::Pixels image = pad_mirrored(rgb, kPadMultiple);
  const image::Pixels painted = pad_mirrored(mask, kPadMultiple);
  const int w = image.width;
  const int h = image.height;
  const size_t plane = static_cast<size_t>(w) * h;

  // Interleaved 8-bit to planar floats in 0..1; the mask as 0 or 1.
  std::vector<float> image_planes(3 * plane);
  std::vector<float> mask_plane(plane);
  for (size_t i = 0; i < plane; ++i) {
    for (size_t ch = 0; ch < 3; ++ch) image_planes[ch * plane + i] = image.data[3 * i + ch] / 255.0f;
    mask_plane[i] = painted.data[i] > 0 ? 1.0f : 0.0f;
  }
  const std::vector<ml::FloatTensor> outputs =
      module_->forward({{image_planes, {1, 3, h, w}}, {mask_plane, {1, 1, h, w}}});
  if (outputs.empty()) throw std::runtime_error("the inpainting network gave no output");
  const ml::FloatTensor& out = outputs.front();
  if (out.shape != std::vector<std::int64_t>{1, 3, h, w}) {
    std::string shape;
    for (const auto dim : out.shape) shape += (shape.empty() ? "" : " x ") + std::to_string(dim);
    throw std::runtime_error("the inpainting network answered a tensor of " + shape + " for 1 x 3 x " +
                             std::to_string(h) + " x " + std::to_string(w));
  }

  // Planar 0..1 back to interleaved 8-bit, cut to the unpadded size.
  image::Pixels result{rgb.width, rgb.height, 3,
                       std::vector<std::uint8_t>(static_cast<size_t>(rgb.width) * rgb.height * 3)};
  for (int y = 0; y < rgb.height; ++y) {
    for (int x = 0; x < rgb.width; ++x) {
      const size_t at = static_cast<size_t>(y) * w + x;
      for (size_t ch = 0; ch < 3; ++ch) {
        const float value = out.data[ch * plane + at] * 255.0f;
        const float clamped = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 255.0f);
        result.data[(static_cast<size_t>(y) * rgb.width + x) * 3 + ch] =
            static_cast<std::uint8_t>(std::lround(clamped));
      }
    }
  }
  return result;
}

fs::path lama_model_path(const fs::path& torch_home) { return torch_home / "hub" / "checkpoints" / kModelFile; }

LamaKeeper::LamaKeeper(fs::path model, std::string url) : model_(std::move(model)), url_(std::move(url)) {}
LamaKeeper::~LamaKeeper() = default;

void LamaKeeper::load_at_start() {
  try {
    if (!fs::exists(model_)) {
      log::info("Downloading the LaMa inpainting model ({}) from {}", model_.string(), url_);
      download::Options options;
      options.on_progress = worker::download_reporter(kModelFile);
      download::ensure_file(url_, model_, options);
      log::info("Download complete.");
    }
    log::info("Loading the LaMa inpainting model from {}...", model_.string());
    network_ = std::make_unique<LamaNetwork>(model_);
    log::info("LaMa inpainting model loaded.");
  } catch (const std::exception& e) {
    network_.reset();
    log::error("Failed to load the LaMa inpainting model: {}", e.what());
  }
}

}  // namespace bexlo::tools::inpaint
