#include "tools/inpaint/inpaint.h"

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "image/tool_files.h"
#include "worker/inputs.h"

namespace bexlo::tools::inpaint {

namespace fs = std::filesystem;
namespace {


// The bounding box of the mask's 255 pixels, grown by `margin` and kept
// inside the image; none when nothing is painted.
struct Box {
  int left = 0, top = 0, width = 0, height = 0;
};
std::optional<Box> painted_box(const image::Pixels& mask, int margin) {
  int left = mask.width, top = mask.height, right = -1, bottom = -1;
  for (int y = 0; y < mask.height; ++y) {
    const std::uint8_t* row = mask.data.data() + static_cast<size_t>(y) * mask.width;
    for (int x = 0; x < mask.width; ++x) {
      if (row[x] == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return std::nullopt;
  Box box;
  box.left = std::max(0, left - margin);
  box.top = std::max(0, top - margin);
  box.width = std::min(mask.width - 1, right + margin) - box.left + 1;
  box.height = std::min(mask.height - 1, bottom + margin) - box.top + 1;
  return box;
}

bool rgb_profile(const std::string& profile) {
  // The ICC header's data colour space, bytes 16 to 19.
  return profile.size() >= 20 && profile.compare(16, 4, "RGB ") == 0;
}

}  // namespace

image::Size network_size(int width, int height) {
  const int longer = std::max(width, height);
  if (longer <= kLongestNetworkSide) return {width, height};
  const double factor = static_cast<double>(kLongestNetworkSide) / longer;
  return {std::max(1, static_cast<int>(width * factor)), std::max(1, static_cast<int>(height * factor))};
}

image::Image binarised_mask(const image::Image& mask) {
  return image::max_filter(image::threshold_mask(mask, 0), kMaskWidening);
}

Inputs open_inputs(const fs::path& image_file, const fs::path& mask_file) {
  Inputs inputs;
  const image::Image opened = image::load(image_file, {.upright = true});
  // Pixels computed once and kept: both the proposal and the composition
  // read the source, and a lazy chain would decode the file twice.
  inputs.source = image::in_memory(image::with_icc_profile(image::to_rgb(opened), opened.icc_profile()));
  image::Image mask = binarised_mask(image::load(mask_file));
  if (mask.width() != inputs.source.width() || mask.height() != inputs.source.height()) {
    mask = image::resize_nearest(mask, inputs.source.width(), inputs.source.height());
  }
  inputs.mask = image::in_memory(mask);
  inputs.painted = image::max_value(inputs.mask) > 0;
  return inputs;
}

image::Image fill_with_network(const Inputs& inputs, Network& network) {
  const int width = inputs.source.width();
  const int height = inputs.source.height();
  const image::Size size = network_size(width, height);
  image::Image small = inputs.source;
  image::Image small_mask = inputs.mask;
  if (size.width != width || size.height != height) {
    small = image::resize_exact(small, size.width, size.height);
    small_mask = image::resize_nearest(small_mask, size.width, size.height);
  }
  const image::Pixels proposal = network.fill(image::to_pixels(small), image::to_pixels(small_mask));
  if (proposal.channels != 3 || proposal.width != size.width || proposal.height != size.height) {
    throw std::runtime_error("the inpainting network gave " + std::to_string(proposal.width) + " x " +
                             std::to_string(proposal.height) + " pixels of " + std::to_string(proposal.channels) +
                             " channels for " + std::to_string(size.width) + " x " + std::to_string(size.height) +
                             " RGB");
  }
  image::Image filled = image::from_pixels(proposal);
  if (filled.width() == width && filled.height() == height) return image::to_rgb(filled);

  // Only the painted area of the enlarged proposal is ever used, so only
  // the network's pixels around it are enlarged (a box of the full-size
  // mask, in network pixels with the Lanczos support as margin), then laid
  // on the source at the same place. A small mark on a large photograph
  // costs a small enlargement.
  const auto box = painted_box(image::to_pixels(inputs.mask), 0);
  if (!box) return inputs.source;
  const double sx = static_cast<double>(size.width) / width;
  const double sy = static_cast<double>(size.height) / height;
  constexpr int kMargin = 4;  // Lanczos-3 reads three pixels either side
  const int left = std::max(0, static_cast<int>(std::floor(box->left * sx)) - kMargin);
  const int top = std::max(0, static_cast<int>(std::floor(box->top * sy)) - kMargin);
  const int right = std::min(size.width, static_cast<int>(std::ceil((box->left + box->width) * sx)) + kMargin);
  const int bottom = std::min(size.height, static_cast<int>(std::ceil((box->top + box->height) * sy)) + kMargin);
  const int full_left = static_cast<int>(std::floor(left / sx));
  const int full_top = static_cast<int>(std::floor(top / sy));
  const int full_right = right == size.width ? width : std::min(width, static_cast<int>(std::lround(right / sx)));
  const int full_bottom = bottom == size.height ? height : std::min(height, static_cast<int>(std::lround(bottom / sy)));
  const image::Image part = image::to_rgb(image::resize_exact(
      image::crop(filled, left, top, right - left, bottom - top), full_right - full_left, full_bottom - full_top));
  return image::insert(inputs.source, image::in_memory(part), full_left, full_top);
}

image::Image fill_classic(const Inputs& inputs) {
  const image::Pixels mask = image::to_pixels(inputs.mask);
  // Telea reads known pixels within its radius of the area it fills and
  // marches distances a little further out: a margin of three radii holds
  // all it looks at, so only that box is handed to OpenCV.
  const auto box = painted_box(mask, static_cast<int>(std::ceil(3 * kClassicRadius)) + 4);
  if (!box) return inputs.source;
  const image::Pixels patch =
      image::to_pixels(image::crop(inputs.source, box->left, box->top, box->width, box->height));
  const image::Pixels patch_mask =
      image::to_pixels(image::crop(inputs.mask, box->left, box->top, box->width, box->height));
  const cv::Mat rgb(patch.height, patch.width, CV_8UC3, const_cast<std::uint8_t*>(patch.data.data()));
  const cv::Mat painted(patch_mask.height, patch_mask.width, CV_8UC1,
                        const_cast<std::uint8_t*>(patch_mask.data.data()));
  cv::Mat result;
  try {
    cv::inpaint(rgb, painted, result, kClassicRadius, cv::INPAINT_TELEA);
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("classic inpainting failed: ") + e.what());
  }
  image::Pixels filled{patch.width, patch.height, 3, std::vector<std::uint8_t>(result.datastart, result.dataend)};
  return image::insert(inputs.source, image::from_pixels(filled), box->left, box->top);
}

image::Image compose(const Inputs& inputs, const image::Image& filled) {
  return image::choose_by_mask(inputs.mask, filled, inputs.source);
}

void write_result(const image::Image& final_image, const image::Image& source, const fs::path& dest) {
  std::optional<std::string> profile = source.icc_profile();
  if (profile && !rgb_profile(*profile)) profile.reset();
  image::save_by_extension(image::with_icc_profile(final_image, profile), dest, 100);
}

Json erase_file(const std::string& image_name, const std::string& mask_name, const fs::path& inputs_dir,
                const fs::path& outputs_dir, Network* network) {
  // Whatever an earlier task left in libvips' error buffer is not this task's.
  image::clear_errors();
  const fs::path image_file = worker::existing_input(inputs_dir, image_name);
  const fs::path mask_file = worker::existing_input(inputs_dir, mask_name);
  const Inputs inputs = open_inputs(image_file, mask_file);

  image::Image final_image = inputs.source;
  if (inputs.painted)
    final_image = compose(inputs, network ? fill_with_network(inputs, *network) : fill_classic(inputs));

  const std::string output_name = kOutputPrefix + image_name;
  fs::create_directories(outputs_dir);
  write_result(final_image, inputs.source, outputs_dir / output_name);
  Json record{{"download_url", "/outputs/" + output_name}};
  if (!network) record["engine"] = "classic";
  return record;
}

}  // namespace bexlo::tools::inpaint
