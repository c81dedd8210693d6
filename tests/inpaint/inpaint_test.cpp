// Object removal's own rules on real images: the mask's binarising,
// widening and stretching, the network's size and padding, composition
// (the source kept outside the painted area), orientation, profiles and
// bad input. LaMa is stood in for by a TorchScript module of the same call
// signature (make_lama_fixture.py) that inverts the painted pixels.
#include "tools/inpaint/inpaint.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "../image/image_fixtures.h"
#include "image/tool_files.h"
#include "ml/torchscript.h"
#include "testkit/temp_dir.h"
#include "tools/inpaint/lama.h"

namespace bexlo::tools::inpaint {
namespace {

namespace fs = std::filesystem;
using image::Image;

std::string lama_fixture() {
  const char* path = std::getenv("BEXLO_LAMA_FIXTURE");
  return path ? path : "";
}

TEST(InpaintSizes, NetworkSideLimitAndPadding) {
  struct Case {
    int w, h, nw, nh;
  };
  const Case cases[] = {{1536, 1000, 1536, 1000}, {4000, 3000, 1536, 1152}, {3000, 4000, 1152, 1536},
                        {1537, 7, 1536, 6},       {100000, 3, 1536, 1},     {37, 23, 37, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const image::Size size = network_size(c.w, c.h);
    EXPECT_EQ(size.width, c.nw);
    EXPECT_EQ(size.height, c.nh);
  }
  const std::pair<int, int> sides[] = {{1, 8}, {8, 8}, {9, 16}, {1152, 1152}, {1153, 1160}};
  for (const auto& [side, padded] : sides) EXPECT_EQ(padded_side(side, kPadMultiple), padded) << side;
}

TEST(InpaintSizes, PaddingMirrorsAtTheRightAndBottomEvenPastTinySides) {
  // 3 x 2 grey, values 10 * (row + 1) + column.
  const image::Pixels small{3, 2, 1, {10, 11, 12, 20, 21, 22}};
  const image::Pixels padded = pad_mirrored(small, 8);
  ASSERT_EQ(padded.width, 8);
  ASSERT_EQ(padded.height, 8);
  const int columns[8] = {0, 1, 2, 2, 1, 0, 0, 1};  // a b c c b a a b
  const int rows[8] = {0, 1, 1, 0, 0, 1, 1, 0};
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(padded.data[y * 8 + x], 10 * (rows[y] + 1) + columns[x]) << x << "," << y;
}

TEST(InpaintMask, AnyValueAboveZeroIsPaintedAndWidenedByThreePixels) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> background, paint;  // one pixel's channels
  };
  // Light grey, the faintest grey, a faint colour, grey with alpha, and
  // white on transparent black (alpha is dropped, the colour counts).
  const Case cases[] = {{"light grey", {0}, {200}},
                        {"value one", {0}, {1}},
                        {"faint colour", {0, 0, 0}, {0, 0, 3}},
                        {"grey alpha", {0, 255}, {128, 255}},
                        {"rgba", {0, 0, 0, 0}, {255, 255, 255, 255}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int channels = static_cast<int>(c.background.size());
    image::Pixels pixels{20, 20, channels, {}};
    for (int i = 0; i < 400; ++i) {
      const auto& value = i == 10 * 20 + 10 ? c.paint : c.background;
      pixels.data.insert(pixels.data.end(), value.begin(), value.end());
    }
    const image::Pixels out = image::to_pixels(binarised_mask(image::from_pixels(pixels)));
    ASSERT_EQ(out.channels, 1);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x) {
        const bool near = std::abs(x - 10) <= 3 && std::abs(y - 10) <= 3;
        ASSERT_EQ(out.data[y * 20 + x], near ? 255 : 0) << x << "," << y;
      }
  }
}

class InpaintFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inputs);
    if (!lama_fixture().empty()) network = std::make_unique<LamaNetwork>(lama_fixture());
  }
  // A random RGB image, so any pixel moved or changed shows.
  Image noise(int width, int height) {
    image::Pixels pixels{width, height, 3, std::vector<std::uint8_t>(static_cast<size_t>(width) * height * 3)};
    std::uint32_t state = 12345;
    for (auto& byte : pixels.data) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    return image::from_pixels(pixels);
  }
  // A black mask with white boxes (left, top, width, height).
  Image mask_with(int width, int height, const std::vector<std::array<int, 4>>& boxes) {
    Image mask = testkit::solid(width, height, {0});
    for (const auto& b : boxes)
      mask = image::to_rgb(image::compose_over(mask, testkit::solid(b[2], b[3], {255, 255, 255, 255}), b[0], b[1]));
    return mask;
  }
  image::Pixels read(const std::string& name) { return image::to_pixels(image::load(outputs / name)); }
  std::vector<std::string> outputs_now() const {
    std::vector<std::string> names;
    if (fs::exists(outputs))
      for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename().string());
    return names;
  }

  testkit::TempDir dir;
  fs::path inputs = dir / "inputs";
  fs::path outputs = dir / "outputs";
  std::unique_ptr<LamaNetwork> network;
};

// Chebyshev distance of (x, y) from the nearest box.
int distance_to(const std::vector<std::array<int, 4>>& boxes, int x, int y) {
  int best = 1 << 30;
  for (const auto& b : boxes) {
    const int dx = std::max({b[0] - x, 0, x - (b[0] + b[2] - 1)});
    const int dy = std::max({b[1] - y, 0, y - (b[1] + b[3] - 1)});
    best = std::min(best, std::max(dx, dy));
  }
  return best;
}

TEST_F(InpaintFiles, NetworkFillsThePaintedAreaAndEveryOtherPixelIsTheSources) {
  ASSERT_TRUE(network) << "BEXLO_LAMA_FIXTURE is not set";
  // 37 x 23 is no multiple of 8: the fixture refuses unpadded input.
  const std::vector<std::array<int, 4>> boxes{{5, 4, 6, 3}, {30, 18, 7, 5}};
  const Image source = noise(37, 23);
  image::save_png(source, inputs / "photo.png");
  image::save_png(mask_with(37, 23, boxes), inputs / "mask.png");
  const Json record = erase_file("photo.png", "mask.png", inputs, outputs, network.get());
  EXPECT_EQ(record, (Json{{"download_url", "/outputs/erased_photo.png"}}));
  const image::Pixels in = image::to_pixels(source);
  const image::Pixels out = read("erased_photo.png");
  ASSERT_EQ(out.width, 37);
  ASSERT_EQ(out.height, 23);
  ASSERT_EQ(out.channels, 3);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t at = (static_cast<size_t>(y) * 37 + x) * 3 + c;
        // Inside the widened mask the fixture's answer (the inverse), outside the source byte for byte.
        const int expected = distance_to(boxes, x, y) <= kMaskWidening ? 255 - in.data[at] : in.data[at];
        ASSERT_EQ(out.data[at], expected) << x << "," << y << " channel " << c;
      }
}

TEST_F(InpaintFiles, LargePhotographKeepsItsSizeAndItsUnpaintedPixels) {
  ASSERT_TRUE(network);
  const std::vector<std::array<int, 4>> boxes{{1000, 1000, 400, 300}};
  const Image source = testkit::gradient(4000, 3000);
  image::save_png(source, inputs / "big.png");
  image::save_png(mask_with(4000, 3000, boxes), inputs / "big_mask.png");
  erase_file("big.png", "big_mask.png", inputs, outputs, network.get());
  const image::Pixels out = read("erased_big.png");
  ASSERT_EQ(out.width, 4000);
  ASSERT_EQ(out.height, 3000);
  const image::Pixels in = image::to_pixels(source);
  size_t changed_outside = 0;
  for (int y = 0; y < 3000; y += 7)
    for (int x = 0; x < 4000; x += 7)
      if (distance_to(boxes, x, y) > kMaskWidening &&
          std::memcmp(&out.data[(static_cast<size_t>(y) * 4000 + x) * 3],
                      &in.data[(static_cast<size_t>(y) * 4000 + x) * 3], 3) != 0)
        ++changed_outside;
  EXPECT_EQ(changed_outside, 0u);
  // The corners of the widened box hold the network's answer, not the source.
  const std::pair<int, int> corners[] = {{997, 997}, {1402, 997}, {997, 1302}, {1402, 1302}};
  for (const auto& [x, y] : corners) {
    const size_t at = (static_cast<size_t>(y) * 4000 + x) * 3;
    int largest = 0;
    for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(out.data[at + c] - in.data[at + c]));
    EXPECT_GT(largest, 50) << x << "," << y;
  }
  // The middle of the painted box is the network's answer scaled back: the inverse.
  const size_t mid = (static_cast<size_t>(1150) * 4000 + 1200) * 3;
  EXPECT_NEAR(out.data[mid], 255 - in.data[mid], 3);
  EXPECT_NEAR(out.data[mid + 2], 255 - 128, 3);
}

TEST_F(InpaintFiles, AMaskOfAnotherSizeIsStretchedToTheImage) {
  ASSERT_TRUE(network);
  const Image source = noise(80, 60);
  image::save_png(source, inputs / "photo.png");
  // Drawn on a half-size view: the box (10, 10, 5, 5) covers (20, 20, 10, 10) of the image, widened first.
  image::save_png(mask_with(40, 30, {{10, 10, 5, 5}}), inputs / "mask.png");
  erase_file("photo.png", "mask.png", inputs, outputs, network.get());
  const image::Pixels in = image::to_pixels(source);
  const image::Pixels out = read("erased_photo.png");
  ASSERT_EQ(out.width, 80);
  const std::vector<std::array<int, 4>> stretched{{14, 14, 22, 22}};  // (7..17) of the half view, doubled
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 80; ++x) {
      const size_t at = (static_cast<size_t>(y) * 80 + x) * 3;
      const int expected = distance_to(stretched, x, y) == 0 ? 255 - in.data[at] : in.data[at];
      ASSERT_EQ(out.data[at], expected) << x << "," << y;
    }
}

TEST_F(InpaintFiles, UprightByExifWithItsProfileAndJpegAtFullQuality) {
  ASSERT_TRUE(network);
  // Stored 60 x 40 on its side (orientation 6): the user saw 40 x 60 and
  // painted its top-left 10 x 10 corner, where the stored image's top-right red sits.
  Image marked = image::compose_over(testkit::solid(60, 40, {0, 0, 255}), testkit::solid(10, 10, {255, 0, 0}), 0, 0);
  vips::VImage tagged = image::with_icc_profile(image::to_rgb(marked), testkit::srgb_profile()).vips().copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  tagged.jpegsave((inputs / "side.jpg").c_str(), vips::VImage::option()->set("Q", 100));
  image::save_png(mask_with(40, 60, {{30, 0, 10, 10}}), inputs / "mask.png");
  erase_file("side.jpg", "mask.png", inputs, outputs, network.get());
  const Image out = image::load(outputs / "erased_side.jpg");
  EXPECT_EQ(out.width(), 40);
  EXPECT_EQ(out.height(), 60);
  EXPECT_EQ(out.icc_profile(), testkit::srgb_profile());
  // Red inverted is cyan; the blue below the widened corner stays blue.
  const auto corner = testkit::pixel(out, 35, 3);
  EXPECT_LT(corner[0], 40);
  EXPECT_GT(corner[1], 215);
  const auto below = testkit::pixel(out, 35, 30);
  EXPECT_GT(below[2], 215);
  EXPECT_LT(below[0], 40);
  const auto facts = testkit::jpeg_facts(testkit::read_bytes(outputs / "erased_side.jpg"));
  EXPECT_EQ(facts.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  for (const int q : facts.quant_values) EXPECT_EQ(q, 1);
}

TEST_F(InpaintFiles, ClassicMethodFillsFromTheSurroundingsAndSaysSo) {
  // Grey everywhere but a black blob: Telea fills it with the grey around it.
  const Image source = image::to_rgb(
      image::compose_over(testkit::solid(64, 48, {128, 128, 128}), testkit::solid(8, 8, {0, 0, 0, 255}), 20, 20));
  image::save_png(source, inputs / "photo.png");
  image::save_png(mask_with(64, 48, {{20, 20, 8, 8}}), inputs / "mask.png");
  const Json record = erase_file("photo.png", "mask.png", inputs, outputs, nullptr);
  EXPECT_EQ(record, (Json{{"download_url", "/outputs/erased_photo.png"}, {"engine", "classic"}}));
  const image::Pixels out = read("erased_photo.png");
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) ASSERT_NEAR(out.data[(static_cast<size_t>(y) * 64 + x) * 3], 128, 2) << x << "," << y;
}

TEST_F(InpaintFiles, AnUnpaintedMaskGivesTheSourceBack) {
  ASSERT_TRUE(network);
  const Image source = noise(30, 20);
  image::save_png(source, inputs / "photo.png");
  image::save_png(testkit::solid(30, 20, {0}), inputs / "mask.png");
  erase_file("photo.png", "mask.png", inputs, outputs, network.get());
  EXPECT_EQ(read("erased_photo.png").data, image::to_pixels(source).data);
}

TEST_F(InpaintFiles, BadInputIsNamedAndLeavesNothing) {
  image::save_png(noise(10, 10), inputs / "photo.png");
  image::save_png(testkit::solid(10, 10, {255}), inputs / "mask.png");
  testkit::write_file(inputs / "junk.png", "not an image");
  struct Case {
    const char *image, *mask, *says;
  };
  const Case cases[] = {{"junk.png", "mask.png", "Cannot open image"},
                        {"photo.png", "junk.png", "Cannot open image"},
                        {"photo.png", "absent.png", "Input file not found: "},
                        {"absent.png", "mask.png", "Input file not found: "},
                        {"../photo.png", "mask.png", "Input file not found: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " + " + c.mask);
    for (Network* engine : {static_cast<Network*>(network.get()), static_cast<Network*>(nullptr)}) {
      try {
        erase_file(c.image, c.mask, inputs, outputs, engine);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_TRUE(outputs_now().empty());
}

TEST_F(InpaintFiles, AFailureNeverShowsAnErrorLeftFromBefore) {
  image::save_png(noise(64, 64), inputs / "photo.png");
  image::save_png(testkit::solid(64, 64, {255}), inputs / "whole_mask.png");
  const std::string mask = testkit::read_bytes(inputs / "whole_mask.png");
  testkit::write_file(inputs / "cut_mask.png", mask.substr(0, mask.size() / 2));
  for (int task = 0; task < 2; ++task) {
    SCOPED_TRACE(task);
    // What an earlier task, or a library call that failed quietly, left behind.
    vips_error("earlier", "%s", "a message from before");
    try {
      erase_file("photo.png", "cut_mask.png", inputs, outputs, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).find("a message from before"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("earlier"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(outputs_now().empty());
}

TEST(InpaintModule, LoadAndRunFailuresAreReportedWithTheirReason) {
  testkit::TempDir dir;
  testkit::write_file(dir / "broken.pt", "not a TorchScript archive");
  try {
    LamaNetwork broken(dir / "broken.pt");
    ADD_FAILURE() << "loaded";
  } catch (const ml::TorchLoadError& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "broken.pt").string()), std::string::npos) << e.what();
  }
  ASSERT_FALSE(lama_fixture().empty());
  ml::TorchScriptModule module(lama_fixture());
  const std::vector<float> odd(3 * 5 * 5, 0.5f), mask(5 * 5, 1.0f);
  try {
    module.forward({{odd, {1, 3, 5, 5}}, {mask, {1, 1, 5, 5}}});
    ADD_FAILURE() << "ran";
  } catch (const ml::TorchRunError& e) {
    EXPECT_NE(std::string(e.what()).find("multiples of 8"), std::string::npos) << e.what();
  }
  EXPECT_THROW(module.forward({{odd, {1, 3, 8, 8}}, {mask, {1, 1, 8, 8}}}), std::invalid_argument);
}

}  // namespace
}  // namespace bexlo::tools::inpaint
