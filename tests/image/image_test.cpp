#include "image/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "image/image_fixtures.h"
#include "testkit/temp_dir.h"

namespace bexlo::image {
namespace {

using testkit::gradient;
using testkit::pixel;
using testkit::solid;

void expect_near_pixel(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance,
                       const std::string& where) {
  ASSERT_EQ(actual.size(), expected.size()) << where;
  for (std::size_t i = 0; i < actual.size(); ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << where << " band " << i;
}

class ImageTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"bexlo-image"};
};

TEST_F(ImageTest, IccProfileAndResolutionAreReadBackFromWrittenFiles) {
  const std::string profile = testkit::srgb_profile();
  ASSERT_GT(profile.size(), 128u);
  Image tagged = with_resolution(with_icc_profile(gradient(40, 30), profile), {300.0, 150.0});
  for (const char* name : {"tagged.jpg", "tagged.png", "tagged.webp", "tagged.tif"}) {
    const auto path = dir_ / name;
    save_by_extension(tagged, path);
    Image back = load(path);
    ASSERT_TRUE(back.icc_profile().has_value()) << name;
    EXPECT_EQ(*back.icc_profile(), profile) << name;
    if (std::string(name) != "tagged.webp") {  // WebP has no resolution field
      EXPECT_NEAR(back.resolution().x_dpi, 300.0, 0.05) << name;
      EXPECT_NEAR(back.resolution().y_dpi, 150.0, 0.05) << name;
    }
  }
}

TEST_F(ImageTest, JpegIsWrittenAtQualityHundredWithoutChromaSubsampling) {
  save_jpeg(gradient(64, 48), dir_ / "rule.jpg");
  const auto facts = testkit::jpeg_facts(testkit::read_bytes(dir_ / "rule.jpg"));
  ASSERT_EQ(facts.sampling.size(), 3u);
  for (int sampling : facts.sampling) EXPECT_EQ(sampling, 0x11);
  ASSERT_FALSE(facts.quant_values.empty());
  for (int value : facts.quant_values) EXPECT_EQ(value, 1);

  // The options do change what is written, so the check above can fail.
  save_jpeg(gradient(64, 48), dir_ / "small.jpg", {.quality = 75, .chroma_subsampling = true});
  const auto small = testkit::jpeg_facts(testkit::read_bytes(dir_ / "small.jpg"));
  EXPECT_EQ(small.sampling.front(), 0x22);
  EXPECT_GT(*std::max_element(small.quant_values.begin(), small.quant_values.end()), 1);
}

TEST_F(ImageTest, TransparencyIsLaidOntoWhite) {
  struct Case {
    const char* name;
    Image input;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"clear red", solid(8, 8, {255, 0, 0, 0}), {255, 255, 255}},
      {"half black", solid(8, 8, {0, 0, 0, 128}), {127, 127, 127}},
      {"opaque blue", solid(8, 8, {0, 0, 255, 255}), {0, 0, 255}},
      {"clear grey", solid(8, 8, {40, 0}), {255, 255, 255}},
  };
  for (const auto& c : cases) {
    Image flat = prepare_for_jpeg(c.input, true);
    EXPECT_EQ(flat.bands(), 3) << c.name;
    EXPECT_FALSE(flat.has_alpha()) << c.name;
    save_jpeg(flat, dir_ / "flat.jpg");
    expect_near_pixel(pixel(load(dir_ / "flat.jpg"), 4, 4), c.expected, 2.0, c.name);
  }
  // Without the transparency test the alpha is dropped and the stored colour shows.
  expect_near_pixel(pixel(prepare_for_jpeg(solid(4, 4, {255, 0, 0, 0}), false), 1, 1), {255, 0, 0}, 0, "dropped");
  // A JPEG writer never receives alpha silently.
  EXPECT_THROW(save_jpeg(solid(4, 4, {1, 2, 3, 4}), dir_ / "alpha.jpg"), ImageError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "alpha.jpg"));
}

TEST_F(ImageTest, RotationEnlargesTheCanvasAndLeavesNewCornersTransparent) {
  struct Case {
    int width, height;
    double degrees;
    int expected_width, expected_height;
  };
  const Case cases[] = {
      {200, 100, 90, 100, 200},  {200, 100, -90, 100, 200}, {200, 100, 180, 200, 100}, {200, 100, 0, 200, 100},
      {200, 100, 360, 200, 100}, {100, 100, 45, 142, 142},  {200, 100, 30, 224, 188},
  };
  for (const auto& c : cases) {
    const std::string where =
        std::to_string(c.width) + "x" + std::to_string(c.height) + " by " + std::to_string(c.degrees);
    const Size size = rotated_size(c.width, c.height, c.degrees);
    EXPECT_EQ(size.width, c.expected_width) << where;
    EXPECT_EQ(size.height, c.expected_height) << where;
    Image turned = rotate(solid(c.width, c.height, {200, 10, 10}), c.degrees);
    EXPECT_EQ(turned.width(), c.expected_width) << where;
    EXPECT_EQ(turned.height(), c.expected_height) << where;
    EXPECT_EQ(turned.bands(), 4) << where;
    expect_near_pixel(pixel(turned, turned.width() / 2, turned.height() / 2), {200, 10, 10, 255}, 1, where);
    if (std::fmod(c.degrees, 90.0) != 0) {
      EXPECT_EQ(pixel(turned, 0, 0)[3], 0) << where;
    }
  }
  // Clockwise: the top-left corner of a 200 x 100 image ends up top right.
  Image marked = compose_over(solid(200, 100, {0, 0, 255}), solid(10, 10, {255, 0, 0}), 0, 0);
  Image quarter = rotate(marked, 90);
  expect_near_pixel(pixel(quarter, 95, 5), {255, 0, 0, 255}, 0, "marked corner");
  expect_near_pixel(pixel(quarter, 5, 5), {0, 0, 255, 255}, 0, "other corner");
}

TEST_F(ImageTest, CropOutsideTheImageIsBlackOrTransparent) {
  Image rgb = gradient(100, 50);
  Image past_right = crop(rgb, 20, 0, 90, 50);  // 10 px past the right edge
  ASSERT_EQ(past_right.width(), 90);
  ASSERT_EQ(past_right.height(), 50);
  expect_near_pixel(pixel(past_right, 0, 10), {20, 10, 128}, 0, "first column is x=20");
  expect_near_pixel(pixel(past_right, 79, 10), {99, 10, 128}, 0, "last image column");
  for (int x = 80; x < 90; ++x) expect_near_pixel(pixel(past_right, x, 25), {0, 0, 0}, 0, "band");

  Image rgba = solid(20, 20, {9, 9, 9, 255});
  Image above_left = crop(rgba, -5, -5, 10, 10);
  expect_near_pixel(pixel(above_left, 1, 1), {0, 0, 0, 0}, 0, "transparent");
  expect_near_pixel(pixel(above_left, 7, 7), {9, 9, 9, 255}, 0, "image");

  Image nowhere = crop(rgb, 500, 500, 4, 4);
  expect_near_pixel(pixel(nowhere, 2, 2), {0, 0, 0}, 0, "entirely outside");
  EXPECT_THROW(crop(rgb, 0, 0, 0, 5), ImageError);
  EXPECT_THROW(crop(rgb, 0, 0, 5, -1), ImageError);
}

TEST_F(ImageTest, ResizeGivesExactlyTheTargetSize) {
  struct Case {
    int width, height, target_width, target_height;
  };
  const Case cases[] = {{101, 37, 1000, 999}, {3000, 2000, 7, 3}, {640, 480, 641, 479}, {1, 1, 5, 9}, {333, 777, 1, 1}};
  for (const auto& c : cases) {
    Image out = resize_exact(gradient(c.width, c.height), c.target_width, c.target_height);
    out = Image(out.vips().copy_memory());
    EXPECT_EQ(out.width(), c.target_width);
    EXPECT_EQ(out.height(), c.target_height);
  }
  // A solid colour stays that colour, alpha edges included (premultiplied).
  Image half = resize_exact(crop(solid(40, 40, {255, 0, 0, 255}), 0, 0, 80, 40), 20, 20);
  expect_near_pixel(pixel(half, 3, 10), {255, 0, 0, 255}, 1, "opaque part");
  const auto edge = pixel(half, 10, 10);
  EXPECT_NEAR(edge[0], 255, 2) << "edge keeps its colour, only alpha fades";
  EXPECT_THROW(resize_exact(gradient(4, 4), 0, 4), ImageError);
  EXPECT_THROW(resize_exact(gradient(4, 4), 4, -3), ImageError);
}

// Lanczos resampling straight from its definition: output pixel x of n
// takes input pixels i of m around its centre (x + 0.5) * m / n, weighted by
// sinc(d) sinc(d / 3) with d the distance of pixel centres (stretched by the
// shrink factor when shrinking), the weights summing to one.
std::vector<double> lanczos_row(const std::vector<double>& in, int n) {
  const int m = static_cast<int>(in.size());
  const double scale = static_cast<double>(m) / n;
  const double stretch = std::max(scale, 1.0);
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
  std::vector<double> out;
  for (int x = 0; x < n; ++x) {
    const double centre = (x + 0.5) * scale;
    double sum = 0, total = 0;
    for (int i = 0; i < m; ++i) {
      const double d = (i + 0.5 - centre) / stretch;
      if (std::abs(d) >= 3) continue;
      const double w = sinc(d) * sinc(d / 3);
      sum += w * in[i];
      total += w;
    }
    out.push_back(std::clamp(sum / total, 0.0, 255.0));
  }
  return out;
}

TEST_F(ImageTest, EnlargingFiltersWithLanczos) {
  const std::vector<double> row = {50, 50, 50, 200, 200, 200, 120, 30};
  Pixels pixels{8, 2, 1, {}};
  for (int y = 0; y < 2; ++y) {
    for (double v : row) pixels.data.push_back(static_cast<std::uint8_t>(v));
  }
  for (int target : {21, 32}) {
    Image wide = resize_exact(from_pixels(pixels), target, 2);
    const auto expected = lanczos_row(row, target);
    for (int x = 0; x < target; ++x) {
      EXPECT_NEAR(pixel(wide, x, 1)[0], expected[x], 1.0) << "x = " << x << " of " << target;
    }
  }
  // One axis up and one down, with metadata and alpha kept.
  const std::string profile = testkit::srgb_profile();
  Image tagged = with_resolution(with_icc_profile(solid(40, 400, {255, 0, 0, 255}), profile), {200, 200});
  Image padded = crop(tagged, 0, 0, 60, 400);  // a transparent band on the right
  Image mixed = resize_exact(padded, 120, 50);
  EXPECT_EQ(mixed.width(), 120);
  EXPECT_EQ(mixed.height(), 50);
  EXPECT_EQ(mixed.icc_profile(), profile);
  EXPECT_NEAR(mixed.resolution().x_dpi, 200, 0.05);
  expect_near_pixel(pixel(mixed, 20, 25), {255, 0, 0, 255}, 1, "opaque");
  const auto edge = pixel(mixed, 80, 25);
  EXPECT_GT(edge[3], 0);
  EXPECT_LT(edge[3], 255);
  EXPECT_NEAR(edge[0], 255, 2) << "the fading edge keeps its colour";
}

TEST_F(ImageTest, NearestResizeAndMaxFilterKeepMasksTwoValued) {
  Pixels row{4, 1, 1, {0, 255, 0, 255}};
  struct Case {
    int width;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {8, {0, 0, 255, 255, 0, 0, 255, 255}}, {2, {255, 255}}, {3, {0, 0, 255}}, {4, {0, 255, 0, 255}}};
  for (const auto& c : cases) {
    Image out = resize_nearest(from_pixels(row), c.width, 3);
    ASSERT_EQ(out.width(), c.width);
    ASSERT_EQ(out.height(), 3);
    for (int x = 0; x < c.width; ++x) EXPECT_EQ(pixel(out, x, 2)[0], c.expected[x]) << c.width << " at " << x;
  }
  EXPECT_THROW(resize_nearest(from_pixels(row), 0, 1), ImageError);

  Pixels dot{20, 20, 1, std::vector<std::uint8_t>(400, 0)};
  dot.data[10 * 20 + 10] = 200;
  Image wide = max_filter(from_pixels(dot), 3);
  for (auto [x, y, value] :
       {std::tuple{7, 7, 200}, {13, 13, 200}, {10, 7, 200}, {6, 10, 0}, {10, 14, 0}, {14, 14, 0}}) {
    EXPECT_EQ(pixel(wide, x, y)[0], value) << x << "," << y;
  }
  EXPECT_EQ(pixel(max_filter(from_pixels(dot), 0), 9, 10)[0], 0);
}

TEST_F(ImageTest, ThresholdMaskCountsEveryModeByItsGreyAndDropsAlpha) {
  struct Case {
    const char* name;
    Image image;
    double threshold;
    double expected;
  };
  const Case cases[] = {
      {"grey 1 above 0", solid(3, 3, {1}), 0, 255},
      {"black", solid(3, 3, {0}), 0, 0},
      {"faint blue: grey 0.114", solid(3, 3, {0, 0, 1}), 0, 255},
      {"blue under a threshold of 0.2", solid(3, 3, {0, 0, 1}), 0.2, 0},
      {"transparent black, alpha dropped", solid(3, 3, {0, 0, 0, 255}), 0, 0},
      {"grey with alpha", solid(3, 3, {9, 0}), 8, 255},
      {"white under 255", solid(3, 3, {255, 255, 255}), 255, 0},
  };
  for (const auto& c : cases) {
    const Image mask = threshold_mask(c.image, c.threshold);
    ASSERT_EQ(mask.bands(), 1) << c.name;
    EXPECT_EQ(pixel(mask, 1, 1)[0], c.expected) << c.name;
    EXPECT_EQ(max_value(mask), c.expected) << c.name;
  }
}

TEST_F(ImageTest, ChoosingByMaskAndInsertingTakeWholePixelsFromOneSide) {
  Pixels marks{4, 1, 1, {0, 255, 7, 0}};
  const Image chosen = choose_by_mask(from_pixels(marks), solid(4, 1, {200, 0, 0}), solid(4, 1, {0, 0, 90}));
  EXPECT_EQ(chosen.bands(), 3);
  for (auto [x, red] : {std::pair{0, 0}, {1, 200}, {2, 200}, {3, 0}}) EXPECT_EQ(pixel(chosen, x, 0)[0], red) << x;
  EXPECT_EQ(pixel(chosen, 0, 0)[2], 90);
  EXPECT_THROW(choose_by_mask(from_pixels(marks), solid(5, 1, {1, 2, 3}), solid(4, 1, {1, 2, 3})), ImageError);
  EXPECT_THROW(choose_by_mask(from_pixels(marks), solid(4, 1, {1}), solid(4, 1, {1, 2, 3})), ImageError);

  // Past the far corner the part is cut off; the base keeps its size.
  const Image placed = insert(solid(10, 10, {0, 0, 255}), solid(4, 4, {255, 0, 0}), 8, 8);
  EXPECT_EQ(placed.width(), 10);
  EXPECT_EQ(placed.height(), 10);
  EXPECT_EQ(pixel(placed, 9, 9)[0], 255);
  EXPECT_EQ(pixel(placed, 7, 9)[0], 0);
  EXPECT_THROW(insert(solid(10, 10, {0, 0, 255}), solid(4, 4, {255}), 0, 0), ImageError);
  // The widening of a mask reaches the image's edges as it reaches inside.
  Pixels corner{12, 12, 1, std::vector<std::uint8_t>(144, 0)};
  corner.data[0] = 200;
  corner.data[11 * 12 + 11] = 90;
  const Image widened = max_filter(from_pixels(corner), 3);
  ASSERT_EQ(widened.width(), 12);
  for (auto [x, y, value] : {std::tuple{0, 0, 200}, {3, 3, 200}, {4, 0, 0}, {0, 4, 0}, {8, 8, 90}, {7, 11, 0}})
    EXPECT_EQ(pixel(widened, x, y)[0], value) << x << "," << y;

  const Image held = in_memory(placed);
  EXPECT_EQ(pixel(held, 9, 9)[0], 255);
  EXPECT_EQ(pixel(held, 0, 0)[2], 255);
}

TEST_F(ImageTest, QualityReachesEveryWriterThatTakesOne) {
  Image photo = gradient(120, 80);
  save_by_extension(photo, dir_ / "low.webp", 10);
  save_by_extension(photo, dir_ / "high.webp", 100);
  EXPECT_LT(std::filesystem::file_size(dir_ / "low.webp"), std::filesystem::file_size(dir_ / "high.webp"));
  save_by_extension(photo, dir_ / "half.jpg", 50);
  const auto facts = testkit::jpeg_facts(testkit::read_bytes(dir_ / "half.jpg"));
  EXPECT_GT(*std::max_element(facts.quant_values.begin(), facts.quant_values.end()), 1);
  EXPECT_EQ(facts.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  save_by_extension(photo, dir_ / "plain.png", 10);  // PNG takes no quality
  EXPECT_EQ(load(dir_ / "plain.png").width(), 120);
  EXPECT_THROW(save_by_extension(photo, dir_ / "bad.webp", 0), ImageError);
}

TEST_F(ImageTest, OverOperatorClipsAtTheEdges) {
  Image base = solid(10, 10, {0, 0, 255});
  Image half_red = solid(6, 6, {255, 0, 0, 128});
  struct Case {
    int x, y;
    int probe_x, probe_y;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {2, 2, 4, 4, {128, 0, 127, 255}}, {2, 2, 0, 0, {0, 0, 255, 255}},   {-3, -3, 1, 1, {128, 0, 127, 255}},
      {-3, -3, 3, 3, {0, 0, 255, 255}}, {7, 7, 9, 9, {128, 0, 127, 255}}, {50, -50, 5, 5, {0, 0, 255, 255}},
  };
  for (const auto& c : cases) {
    Image out = compose_over(base, half_red, c.x, c.y);
    EXPECT_EQ(out.width(), 10);
    EXPECT_EQ(out.bands(), 4);
    expect_near_pixel(pixel(out, c.probe_x, c.probe_y), c.expected, 1.5,
                      "at " + std::to_string(c.x) + "," + std::to_string(c.y));
  }
}

TEST_F(ImageTest, UprightLoadFollowsExifOrientation) {
  // Stored 60 x 40 with orientation 6: shown turned clockwise, 40 x 60.
  Image stored = compose_over(solid(60, 40, {0, 0, 255}), solid(10, 10, {255, 0, 0}), 0, 0);
  vips::VImage tagged = to_rgb(stored).vips().copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  save_jpeg(Image(tagged), dir_ / "side.jpg");  // orientation is not written by our writers
  tagged.jpegsave((dir_ / "side-tagged.jpg").c_str(), vips::VImage::option()->set("Q", 100));

  Image plain = load(dir_ / "side-tagged.jpg");
  EXPECT_EQ(exif_orientation(plain), 6);
  EXPECT_EQ(plain.width(), 60);
  for (bool sequential : {false, true}) {
    Image upright = load(dir_ / "side-tagged.jpg", {.upright = true, .sequential = sequential});
    EXPECT_EQ(upright.width(), 40);
    EXPECT_EQ(upright.height(), 60);
    EXPECT_GT(pixel(upright, 35, 5)[0], 200) << "stored top-left is now top-right";
    EXPECT_EQ(exif_orientation(upright), 1);
  }
  EXPECT_EQ(exif_orientation(load(dir_ / "side.jpg")), 1);
}

TEST_F(ImageTest, ColourModesAsLibvipsReportsThem) {
  using testkit::png_bytes;
  using testkit::PngColour;
  struct Case {
    const char* name;
    std::string png;
    Mode mode;
    bool alpha;
    bool palette;
  };
  const std::vector<Case> cases = {
      {"grey", png_bytes(2, 1, PngColour::grey, {10, 20}), Mode::grey, false, false},
      {"grey alpha", png_bytes(2, 1, PngColour::grey_alpha, {10, 0, 20, 255}), Mode::grey_alpha, true, false},
      {"rgb", png_bytes(1, 1, PngColour::rgb, {1, 2, 3}), Mode::rgb, false, false},
      {"rgba", png_bytes(1, 1, PngColour::rgba, {1, 2, 3, 4}), Mode::rgba, true, false},
      {"palette", png_bytes(2, 1, PngColour::palette, {0, 1}, {255, 0, 0, 0, 255, 0}), Mode::rgb, false, true},
      {"palette with tRNS", png_bytes(2, 1, PngColour::palette, {0, 1}, {255, 0, 0, 0, 255, 0}, {0}), Mode::rgba, true,
       true},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / (std::string(c.name) + ".png");
    testkit::write_file(path, c.png);
    Image opened = load(path);
    EXPECT_EQ(opened.mode(), c.mode) << c.name;
    EXPECT_EQ(opened.has_alpha(), c.alpha) << c.name;
    EXPECT_EQ(opened.from_palette(), c.palette) << c.name;
  }
  Image palette = load(dir_ / "palette with tRNS.png");
  expect_near_pixel(pixel(palette, 0, 0), {255, 0, 0, 0}, 0, "transparent entry");
  expect_near_pixel(pixel(palette, 1, 0), {0, 255, 0, 255}, 0, "entry without alpha");
}

TEST_F(ImageTest, BadFilesFailWithClearMessages) {
  using testkit::PngColour;
  std::string jpeg;
  {
    save_jpeg(gradient(300, 200), dir_ / "whole.jpg");
    jpeg = testkit::read_bytes(dir_ / "whole.jpg");
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"text.png", "this is not an image\n", "Cannot open image"},
      {"empty.png", "", "Cannot open image"},
      {"svg.png", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"4\"/>", "Cannot open image"},
      {"zero.png", testkit::png_bytes(0, 0, PngColour::rgb), "Cannot open image"},
      {"huge.png", testkit::png_bytes(100000, 100000, PngColour::rgb), "too large"},
      {"truncated.jpg", jpeg.substr(0, jpeg.size() / 2), "Cannot"},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / c.name;
    testkit::write_file(path, c.bytes);
    const auto out = dir_ / (std::string("out-") + c.name + ".png");
    try {
      save_png(load(path, {.sequential = true}), out);  // late decoding errors count too
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const ImageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << c.name << ": " << error.what();
    }
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_TRUE(testkit::part_files_in(dir_.path()).empty()) << c.name;
  }
  // A 100,000-pixel-wide strip opens, but JPEG cannot hold it.
  std::vector<std::uint8_t> row(100000 * 3, 200);
  testkit::write_file(dir_ / "wide.png", testkit::png_bytes(100000, 1, PngColour::rgb, row));
  Image wide = load(dir_ / "wide.png");
  EXPECT_EQ(wide.width(), 100000);
  EXPECT_THROW(save_jpeg(wide, dir_ / "wide.jpg"), ImageError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wide.jpg"));
  EXPECT_THROW(save_as(wide, dir_ / "wide.xyz", ".xyz"), ImageError);
}

TEST_F(ImageTest, PngKeepsItsBandsAndUsesNoPalette) {
  struct Case {
    Image input;
    int bands;
  };
  const std::vector<Case> cases = {
      {solid(3, 3, {7}), 1}, {solid(3, 3, {7, 100}), 2}, {solid(3, 3, {1, 2, 3}), 3}, {solid(3, 3, {1, 2, 3, 4}), 4}};
  for (const auto& c : cases) {
    save_png(c.input, dir_ / "mode.png");
    Image back = load(dir_ / "mode.png");
    EXPECT_EQ(back.bands(), c.bands);
    EXPECT_FALSE(back.from_palette());
    EXPECT_EQ(pixel(back, 1, 1), pixel(c.input, 1, 1));
  }
}

TEST_F(ImageTest, InterleavedBuffersRoundTrip) {
  Pixels pixels{3, 2, 4, {}};
  for (int i = 0; i < 3 * 2 * 4; ++i) pixels.data.push_back(static_cast<std::uint8_t>(i * 10));
  Image made = from_pixels(pixels);
  EXPECT_EQ(made.width(), 3);
  EXPECT_EQ(made.mode(), Mode::rgba);
  expect_near_pixel(pixel(made, 1, 1), {160, 170, 180, 190}, 0, "row 1, column 1");
  EXPECT_EQ(to_pixels(made).data, pixels.data);
  EXPECT_THROW(from_pixels({3, 2, 4, {1, 2, 3}}), ImageError);
  EXPECT_EQ(to_pixels(solid(2, 2, {5, 6})).channels, 2);
}

}  // namespace
}  // namespace bexlo::image
