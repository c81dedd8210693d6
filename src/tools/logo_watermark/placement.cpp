#include "tools/logo_watermark/placement.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace bexlo::tools::logo_watermark {
namespace {

// A size computed in floating point that lies this close to a whole number is
// that number: a quarter turn has cos 6e-17, not 0, and must not add a pixel.
constexpr double kWholeSlack = 1e-6;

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

PixelSize rotated_size(PixelSize logo, double degrees) {
  if (!std::isfinite(degrees)) throw std::invalid_argument("The rotation is not a number.");
  const double radians = std::fmod(degrees, 360.0) * std::numbers::pi / 180.0;
  const double c = std::fabs(std::cos(radians));
  const double s = std::fabs(std::sin(radians));
  const auto extent = [](double value) { return static_cast<int>(std::ceil(value - kWholeSlack)); };
  return {std::max(1, extent(logo.width * c + logo.height * s)), std::max(1, extent(logo.width * s + logo.height * c))};
}

PixelBox logo_area(PixelSize main, PixelSize rotated, double center_x_percent, double center_y_percent) {
  const double x = static_cast<double>(main.width) * center_x_percent / 100.0;
  const double y = static_cast<double>(main.height) * center_y_percent / 100.0;
  return {whole_toward_zero(x - rotated.width / 2.0), whole_toward_zero(y - rotated.height / 2.0), rotated.width,
          rotated.height};
}

PixelBox visible_part(PixelSize main, PixelBox area) {
  const long long left = std::max<long long>(0, area.left);
  const long long top = std::max<long long>(0, area.top);
  const long long right = std::min<long long>(main.width, static_cast<long long>(area.left) + area.width);
  const long long bottom = std::min<long long>(main.height, static_cast<long long>(area.top) + area.height);
  if (right <= left || bottom <= top) return {static_cast<int>(left), static_cast<int>(top), 0, 0};
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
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
