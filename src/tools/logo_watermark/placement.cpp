#include "tools/logo_watermark/placement.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bexlo::tools::logo_watermark {
namespace {

int whole_toward_zero(double value) {
  if (!std::isfinite(value) || std::fabs(value) > 1e9)
    throw std::invalid_argument("The logo position is out of range.");
  return static_cast<int>(std::trunc(value));
}

}  // namespace

PixelSize logo_size(PixelSize main, PixelSize logo, double logo_width_percent) {
  if (logo.width <= 0 || logo.height <= 0) throw std::invalid_argument("The logo image has no pixels.");
  if (!std::isfinite(logo_width_percent)) throw std::invalid_argument("The logo width is not a number.");
  const double width = std::floor(static_cast<double>(main.width) * logo_width_percent / 100.0);
  if (width < 1.0) throw std::invalid_argument("The logo width comes out at 0 pixels; choose a larger logo width.");
  if (width > 1e6) throw std::invalid_argument("The logo width is too large.");
  const double height = std::floor(width * (static_cast<double>(logo.height) / static_cast<double>(logo.width)));
  if (height < 1.0) throw std::invalid_argument("The logo height comes out at 0 pixels; choose a larger logo width.");
  if (height > 1e6) throw std::invalid_argument("The logo height is too large.");
  return {static_cast<int>(width), static_cast<int>(height)};
}

PixelBox logo_area(PixelSize main, PixelSize rotated, double center_x_percent, double center_y_percent) {
  const double x = static_cast<double>(main.width) * center_x_percent / 100.0;
  const double y = static_cast<double>(main.height) * center_y_percent / 100.0;
  return {whole_toward_zero(x - rotated.width / 2.0), whole_toward_zero(y - rotated.height / 2.0), rotated.width,
          rotated.height};
}

PixelSize preview_size(PixelSize image) {
  constexpr double kSide = 800.0;
  const double scale = std::min({1.0, kSide / image.width, kSide / image.height});
  if (scale >= 1.0) return image;
  const auto side = [scale](int length) { return std::max(1, static_cast<int>(std::lround(length * scale))); };
  return {side(image.width), side(image.height)};
}

void remove_white_background(std::span<std::uint8_t> rgba) {
  constexpr double kLimit = 30.0;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    std::uint8_t& alpha = rgba[i + 3];
    if (alpha == 0) continue;
    const double dr = 255.0 - rgba[i];
    const double dg = 255.0 - rgba[i + 1];
    const double db = 255.0 - rgba[i + 2];
    const double d = std::sqrt(dr * dr + dg * dg + db * db);
    if (d < kLimit) alpha = static_cast<std::uint8_t>(std::floor(alpha * std::pow(d / kLimit, 1.5)));
  }
}

}  // namespace bexlo::tools::logo_watermark
