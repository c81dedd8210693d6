// The watermark's arithmetic on the placement editor's own cases.
#include "tools/logo_watermark/placement.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace bexlo::tools::logo_watermark {
namespace {

TEST(LogoPlacement, SizesFollowTheMainWidthAndTheLogoAspect) {
  struct Case {
    PixelSize main, logo;
    double percent;
    PixelSize expected;
  };
  const std::vector<Case> cases = {
      {{1000, 800}, {500, 250}, 20.0, {200, 100}},                                       // the form's default width
      {{1000, 800}, {300, 200}, 33.3, {333, 222}},                                       // 333 x 0.666.. = 222
      {{999, 10}, {3, 7}, 10.0, {99, 231}},                                              // 99.9 cut to 99
      {{1000, 800}, {500, 250}, 100.0, {1000, 500}}, {{640, 480}, {1, 1}, 0.2, {1, 1}},  // 1.28 cut to 1
      {{1000, 800}, {400, 100}, 250.0, {2500, 625}},  // wider than the main image is allowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logo_size(c.main, c.logo, c.percent), c.expected) << c.percent << "% of " << c.main.width;
  }
}

TEST(LogoPlacement, SizesBelowOnePixelFail) {
  struct Case {
    PixelSize main, logo;
    double percent;
  };
  const std::vector<Case> cases = {
      {{1000, 800}, {500, 250}, 0.0},    // width 0 px
      {{1000, 800}, {500, 250}, 0.09},   // 0.9 px cut to 0
      {{1000, 800}, {500, 250}, -20.0},  // negative
      {{1000, 800}, {1000, 1}, 20.0},    // 200 x 0.2: height 0 px
      {{1000, 800}, {0, 0}, 20.0},       // a logo without pixels
  };
  for (const auto& c : cases) {
    EXPECT_THROW(logo_size(c.main, c.logo, c.percent), std::invalid_argument) << c.percent;
  }
  try {
    logo_size({1000, 800}, {500, 250}, 0.0);
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "The logo width comes out at 0 pixels; choose a larger logo width.");
  }
}

TEST(LogoPlacement, TheCornerIsCutTowardZero) {
  const PixelSize main{1000, 800};
  struct Case {
    PixelSize rotated;
    double cx, cy;
    PixelBox expected;
  };
  const std::vector<Case> cases = {
      {{200, 100}, 50.0, 50.0, {400, 350, 200, 100}},    // defaults: centred at (500, 400)
      {{100, 200}, 50.0, 50.0, {450, 300, 100, 200}},    // a quarter turn keeps the centre
      {{200, 100}, 0.0, 0.0, {-100, -50, 200, 100}},     // centre on the top-left corner
      {{201, 101}, 10.0, 6.25, {0, 0, 201, 101}},        // -0.5 becomes 0, not -1
      {{3, 3}, 0.3, 0.375, {1, 1, 3, 3}},                // 1.5 becomes 1
      {{3, 3}, 0.05, 0.125, {-1, 0, 3, 3}},              // 0.5 - 1.5 = -1, 1 - 1.5 = -0.5
      {{200, 100}, 100.0, 100.0, {900, 750, 200, 100}},  // reaching past the far corner
      {{200, 100}, 150.0, -20.0, {1400, -210, 200, 100}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logo_area(main, c.rotated, c.cx, c.cy), c.expected) << c.cx << "%, " << c.cy << "%";
  }
}

TEST(LogoPlacement, PreviewFitsIn800WithoutEnlarging) {
  struct Case {
    PixelSize image, expected;
  };
  const std::vector<Case> cases = {
      {{4000, 3000}, {800, 600}}, {{3000, 4000}, {600, 800}}, {{800, 800}, {800, 800}},
      {{640, 480}, {640, 480}},   {{1, 1}, {1, 1}},           {{1601, 800}, {800, 400}},  // 399.75 rounds up
      {{10000, 10}, {800, 1}},    {{5, 6000}, {1, 800}},      {{801, 100}, {800, 100}},   // 99.875 rounds up
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preview_size(c.image), c.expected) << c.image.width << " x " << c.image.height;
  }
}

TEST(WhiteBackgroundRemoval, NearWhiteFadesByTheDistanceRule) {
  struct Case {
    std::uint8_t r, g, b, a;
    std::uint8_t expected_alpha;
  };
  const std::vector<Case> cases = {
      {255, 255, 255, 255, 0},    // pure white: gone
      {240, 240, 240, 255, 205},  // d = 25.98: 255 x 0.866^1.5 = 205.5
      {240, 240, 240, 100, 80},   // the old alpha scales: 100 x 0.806 = 80.6
      {200, 200, 200, 255, 255},  // d = 95: kept
      {255, 255, 225, 255, 255},  // d = 30 exactly: kept
      {255, 255, 226, 255, 242},  // d = 29: 255 x (29/30)^1.5 = 242.4
      {250, 255, 255, 255, 17},   // d = 5: 255 x (1/6)^1.5 = 17.3
      {0, 0, 0, 255, 255},        // black
      {255, 255, 255, 0, 0},      // transparent stays as it is
      {240, 240, 240, 0, 0},
  };
  std::vector<std::uint8_t> pixels;
  for (const auto& c : cases) pixels.insert(pixels.end(), {c.r, c.g, c.b, c.a});
  remove_white_background(pixels);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(int{pixels[i * 4 + 3]}, int{c.expected_alpha}) << int{c.r} << "," << int{c.g} << "," << int{c.b};
    EXPECT_EQ(pixels[i * 4], c.r);  // colours never change
    EXPECT_EQ(pixels[i * 4 + 1], c.g);
    EXPECT_EQ(pixels[i * 4 + 2], c.b);
  }
}

}  // namespace
}  // namespace bexlo::tools::logo_watermark
