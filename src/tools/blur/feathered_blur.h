#pragma once
// The soft-edged elliptical blur every region of the blurring tool gets: a
// Gaussian blur whose strength grows with the region, faded into the
// surroundings through a feathered ellipse.
#include <opencv2/core.hpp>
#include <optional>

namespace bexlo::tools::blur {

struct BlurPlan {
  cv::Rect region;     // the box clipped to the image
  int blur_kernel;     // square Gaussian kernel of the region
  int feather_kernel;  // square Gaussian kernel of the elliptical mask
};

// The box (left, top, width, height) clipped to an image of `image` size and
// the kernel sizes for it; none when the clipped box is empty or narrower or
// lower than 5 pixels, which leaves the image unchanged.
std::optional<BlurPlan> plan_feathered_blur(cv::Size image, int left, int top, int width, int height);

// Blurs the box in place on an 8-bit image of any channel count.
void apply_feathered_blur(cv::Mat& image, int left, int top, int width, int height);

}  // namespace bexlo::tools::blur
