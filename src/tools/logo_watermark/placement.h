#pragma once
// The logo watermark's arithmetic, apart from any image library: where the
// logo goes, how large it is, and which of its pixels a white background
// removal makes transparent.
#include <cstddef>
#include <cstdint>
#include <span>

namespace bexlo::tools::logo_watermark {

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct PixelBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelBox&) const = default;
};

// What the user chose in the placement editor, in percent of the main image.
struct PlacementRequest {
  double center_x_percent = 50.0;
  double center_y_percent = 50.0;
  double logo_width_percent = 20.0;
  double rotation_degree = 0.0;
};

// The logo's size before rotation: width = main width x percent / 100 and
// height = that width x the logo's own aspect, each cut to a whole number.
// Throws std::invalid_argument when either comes out below one pixel (or the
// logo itself has no pixels).
PixelSize logo_size(PixelSize main, PixelSize logo, double logo_width_percent);

// Top-left corner of the rotated logo: its centre sits on the percent point
// of the main image, each coordinate cut toward zero. May be negative or past
// the far edges.
PixelBox logo_area(PixelSize main, PixelSize rotated, double center_x_percent, double center_y_percent);

// The preview's size: `image` shrunk (never enlarged) to fit within
// 800 x 800 with its aspect kept, each side rounded and at least 1.
PixelSize preview_size(PixelSize image);

// Makes white and near-white pixels of an interleaved 8-bit RGBA buffer
// transparent in place: a pixel at colour distance d < 30 from pure white
// keeps alpha x (d / 30)^1.5, cut to a whole number; fully transparent pixels
// and those at 30 or more keep theirs.
void remove_white_background(std::span<std::uint8_t> rgba);

}  // namespace bexlo::tools::logo_watermark
