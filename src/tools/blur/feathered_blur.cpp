#include "tools/blur/feathered_blur.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace bexlo::tools::blur {
namespace {

constexpr int kSmallestSide = 5;
constexpr int kSmallestBlurKernel = 15;
constexpr int kSmallestFeatherKernel = 11;

// n with its lowest bit set: the odd number at or above it.
int odd(int n) { return n | 1; }

}  // namespace

std::optional<BlurPlan> plan_feathered_blur(cv::Size image, int left, int top, int width, int height) {
  const std::int64_t x1 = std::max<std::int64_t>(0, left);
  const std::int64_t y1 = std::max<std::int64_t>(0, top);
  const std::int64_t x2 = std::min<std::int64_t>(image.width, std::int64_t{left} + width);
  const std::int64_t y2 = std::min<std::int64_t>(image.height, std::int64_t{top} + height);
  if (x2 <= x1 || y2 <= y1) return std::nullopt;
  const int rw = static_cast<int>(x2 - x1);
  const int rh = static_cast<int>(y2 - y1);
  if (rw < kSmallestSide || rh < kSmallestSide) return std::nullopt;
  const int s = std::min(rw, rh);
  return BlurPlan{cv::Rect(static_cast<int>(x1), static_cast<int>(y1), rw, rh),
                  std::max(kSmallestBlurKernel, odd(s / 2)), std::max(kSmallestFeatherKernel, odd(s / 4))};
}

void apply_feathered_blur(cv::Mat& image, int left, int top, int width, int height) {
  if (image.depth() != CV_8U) throw std::invalid_argument("the feathered blur needs an 8-bit image");
  const auto plan = plan_feathered_blur(image.size(), left, top, width, height);
  if (!plan) return;
  cv::Mat region = image(plan->region);
  cv::Mat blurred;
  cv::GaussianBlur(region, blurred, cv::Size(plan->blur_kernel, plan->blur_kernel), 0);

  const int rw = plan->region.width;
  const int rh = plan->region.height;
  cv::Mat mask = cv::Mat::zeros(rh, rw, CV_32F);
  cv::ellipse(mask, cv::Point(rw / 2, rh / 2), cv::Size(rw / 2, rh / 2), 0, 0, 360, cv::Scalar(1), cv::FILLED);
  cv::GaussianBlur(mask, mask, cv::Size(plan->feather_kernel, plan->feather_kernel), 0);

  const int channels = image.channels();
  for (int y = 0; y < rh; ++y) {
    std::uint8_t* old_row = region.ptr<std::uint8_t>(y);
    const std::uint8_t* blur_row = blurred.ptr<std::uint8_t>(y);
    const float* weight = mask.ptr<float>(y);
    for (int x = 0; x < rw; ++x) {
      const float m = weight[x];
      if (m == 0.0f) continue;  // outside the feathered ellipse the pixel stays as it was
      for (int c = 0; c < channels; ++c) {
        const int at = x * channels + c;
        const float value = old_row[at] * (1.0f - m) + blur_row[at] * m;
        old_row[at] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
      }
    }
  }
}

}  // namespace bexlo::tools::blur
