// The logo watermark on generated images: placement, white background
// removal, what the output keeps of the main image, the preview, and what
// bad input leaves behind.
#include "tools/logo_watermark/watermarker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/task_table.h"
#include "image/image.h"
#include "image/image_fixtures.h"
#include "testkit/temp_dir.h"
#include "tools/logo_watermark/worker.h"

namespace bexlo::tools::logo_watermark {
namespace {

namespace fs = std::filesystem;
using testkit::pixel;
using testkit::solid;

// Bounds plus a count, so a test sees holes as well as position: a solid 200 x 100 logo must give
// both the right edges and 20000 pixels. Equality compares all five values.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  long long count = 0;
  bool operator==(const Box&) const = default;
};

// GoogleTest prints a failed Box comparison through this operator. The horizontal range comes
// first, then the vertical one, which is not the order of the fields.
std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << "[" << box.left << ", " << box.right << ") x [" << box.top << ", " << box.bottom << ") holding "
             << box.count;
}

// Where the image is pure red (the test logos' colour), and how many pixels.
Box red_area(const image::Image& picture) {
  // Converting to RGB first fixes the stride at 3 bytes per pixel, which the index below relies
  // on, whatever bands the picture had.
  const image::Pixels pixels = image::to_pixels(image::to_rgb(picture));
  // The box starts inside out, with left and top at the far edges and right and bottom at 0, so
  // the first red pixel sets all four. A picture without red returns {width, height, 0, 0, 0}.
  Box box{pixels.width, pixels.height, 0, 0, 0};
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      // The cast makes the whole index std::size_t arithmetic, so a large picture cannot overflow
      // int.
      const std::uint8_t* p = &pixels.data[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
      // A few levels of slack let red that went through a JPEG still count. Pixels blended at a
      // logo's edge fall outside it and are skipped.
      if (p[0] < 250 || p[1] > 5 || p[2] > 5) continue;
      // The + 1 makes right and bottom exclusive: a single red pixel at (3, 4) gives {3, 4, 4, 5}
      // with a count of 1.
      box = {std::min(box.left, x), std::min(box.top, y), std::max(box.right, x + 1), std::max(box.bottom, y + 1),
             box.count + 1};
    }
  }
  return box;
}

// A folder that does not exist lists as empty, so a test for "no outputs" passes whether or not
// the folder was made. Directory order is unspecified, hence the sort before comparing.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  if (fs::exists(folder)) {
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Gives each test its own temporary folder with inputs/ and outputs/ side by side. SetUp makes
// inputs/ alone; the tests write there, call run and read the results back from outputs/, which
// they never create themselves.
class LogoWatermarkerTest : public ::testing::Test {
 protected:
  fs::path input(const std::string& name) const { return dir_.path() / "inputs" / name; }
  fs::path output(const std::string& name) const { return dir_.path() / "outputs" / name; }

  void SetUp() override { fs::create_directories(dir_.path() / "inputs"); }

  // Builds a fresh LogoWatermarker for each call, so runs within a test share nothing but the
  // files on disk. Errors from process pass through to the caller, which the bad input test
  // depends on. The default placement centres the logo at 20% of the main width.
  Json run(const std::string& main, const std::string& logo, PlacementRequest placement = {},
           bool remove_white_bg = false) const {
    const LogoWatermarker watermarker(dir_.path() / "inputs", dir_.path() / "outputs");
    return watermarker.process({main, logo, placement, remove_white_bg});
  }

  testkit::TempDir dir_{"bexlo-logo"};
};

// Both pictures are solid PNGs, so an unblended logo gives an exact box and count with no
// tolerance.
TEST_F(LogoWatermarkerTest, PlacesTheLogoWhereTheEditorShowedIt) {
  image::save_png(solid(1000, 800, {0, 0, 255}), input("main.png"));
  image::save_png(solid(500, 250, {255, 0, 0}), input("logo.png"));
  struct Case {
    PlacementRequest placement;
    Box expected;
  };
  // 20% of 1000 is 200 px, and the 2:1 logo makes it 100 high; centred on (500, 400) it starts at
  // (400, 350). In the fourth case the turned 100 x 200 logo is centred on x = 1000, so it starts
  // at 950 and the right half is lost, leaving 50 x 200.
  const std::vector<Case> cases = {
      {{50.0, 50.0, 20.0, 0.0}, {400, 350, 600, 450, 200 * 100}},   // the form's defaults
      {{50.0, 50.0, 20.0, 90.0}, {450, 300, 550, 500, 100 * 200}},  // a quarter turn, same centre
      {{0.0, 0.0, 20.0, 0.0}, {0, 0, 100, 50, 100 * 50}},           // three quarters cut off
      {{100.0, 50.0, 20.0, -90.0}, {950, 300, 1000, 500, 50 * 200}},
      {{50.0, 50.0, 10.0, 180.0}, {450, 375, 550, 425, 100 * 50}},
  };
  for (const auto& c : cases) {
    // Each run writes main_watermarked.png again, so a case has to be measured before the next one
    // starts.
    const Json record = run("main.png", "logo.png", c.placement);
    EXPECT_EQ(red_area(image::load(output(record.at("output_file")))), c.expected)
        << c.placement.center_x_percent << "%, " << c.placement.center_y_percent << "%, " << c.placement.rotation_degree
        << " degrees";
  }
}

// At 45 degrees the edges are blended, so position, span and count are checked within tolerances
// instead of exactly.
TEST_F(LogoWatermarkerTest, AnOddAngleEnlargesTheCanvasAndKeepsTheCentre) {
  image::save_png(solid(1000, 800, {0, 0, 255}), input("main.png"));
  image::save_png(solid(500, 250, {255, 0, 0}), input("logo.png"));
  run("main.png", "logo.png", {50.0, 50.0, 20.0, 45.0});
  const Box red = red_area(image::load(output("main_watermarked.png")));
  // A 200 x 100 box turned 45 degrees spans 300 / sqrt 2 = 212 pixels each
  // way around (500, 400); its inner part is pure logo colour.
  EXPECT_NEAR((red.left + red.right) / 2.0, 500.0, 1.5);
  // With exclusive right and bottom edges, the plain mean of two edges is the centre: 350 and 450
  // give 400.
  EXPECT_NEAR((red.top + red.bottom) / 2.0, 400.0, 1.5);
  // The tips of the turned box are blended with the blue and miss the red thresholds, so the
  // measured span may fall a little short of 212.
  EXPECT_NEAR(red.right - red.left, 212, 4);
  EXPECT_NEAR(red.bottom - red.top, 212, 4);
  // Turning keeps the area, so about 20000 red pixels must remain; the 5% (1000 pixels) covers the
  // blended rim.
  EXPECT_NEAR(static_cast<double>(red.count), 200.0 * 100.0, 200.0 * 100.0 * 0.05);
}

// The photograph's pixels as the plain over operator gives them: the main
// image made RGBA, the sized and turned logo composed over it in full.
image::Pixels composed_in_full(const image::Image& main, const image::Image& logo, const PlacementRequest& placement) {
  // The percentage applies to the logo before it is turned, so sizing comes first. Turning first
  // would make a 2:1 logo at 90 degrees take its width from what was its height.
  const PixelSize size = logo_size({main.width(), main.height()}, {logo.width(), logo.height()},
                                   placement.logo_width_percent);
  // The logo is made RGBA before the turn so that the corners a slanted logo adds to its canvas
  // can be clear.
  const image::Image turned =
      image::rotate(image::resize_exact(image::to_rgba(logo), size.width, size.height), placement.rotation_degree);
  // The corner comes from the turned size, not the sized one: the canvas grows with the angle, and
  // the centre must stay put. Left and top can be negative: 2% of 640 is 12.8, less half of a 128
  // px logo is -51.2, cut to -51.
  const PixelBox area = logo_area({main.width(), main.height()}, {turned.width(), turned.height()},
                                  placement.center_x_percent, placement.center_y_percent);
  return image::to_pixels(image::to_rgb(image::compose_over(image::to_rgba(main), turned, area.left, area.top)));
}

// Compares the watermarker's output byte by byte with composed_in_full, which uses the same sizing
// and placement functions but blends over the whole main image.
TEST_F(LogoWatermarkerTest, AnOpaquePhotographGetsThePixelsOfTheOverOperator) {
  // A main picture with detail everywhere and a logo whose alpha runs from
  // clear to opaque, so every blend weight occurs; placed across an edge.
  image::Pixels main{640, 480, 3, {}};
  // Red is x + 3y, green 2x + 2y and blue 3x + y, each modulo 256, so neighbouring pixels differ
  // and a logo shifted by one pixel would show up.
  for (int y = 0; y < main.height; ++y)
    for (int x = 0; x < main.width; ++x)
      for (int c = 0; c < 3; ++c) main.data.push_back(static_cast<std::uint8_t>((x * (c + 1) + y * (3 - c)) % 256));
  // The size is chosen to fit a byte: x runs from 0 to 255 and serves directly as alpha, while y *
  // 2 reaches at most 254.
  image::Pixels logo{256, 128, 4, {}};
  for (int y = 0; y < logo.height; ++y)
    for (int x = 0; x < logo.width; ++x)
      for (int value : {255 - x, y * 2, 128, x}) logo.data.push_back(static_cast<std::uint8_t>(value));
  image::save_png(image::from_pixels(main), input("photo.png"));
  image::save_png(image::from_pixels(logo), input("logo.png"));
  // In turn: the logo at its own 256 x 128 size and slanted, one crossing the top and right edges,
  // one crossing the left edge, and one of 640 x 320 turned to 320 x 640, which sticks out 80 px
  // above and below the 480 px image.
  const std::vector<PlacementRequest> placements = {
      {50.0, 50.0, 40.0, 30.0}, {95.0, 10.0, 50.0, -75.0}, {2.0, 50.0, 20.0, 0.0}, {50.0, 50.0, 100.0, 90.0}};
  for (const PlacementRequest& placement : placements) {
    SCOPED_TRACE(testing::Message() << placement.center_x_percent << "%, " << placement.center_y_percent << "%, "
                                    << placement.logo_width_percent << "% wide, " << placement.rotation_degree);
    run("photo.png", "logo.png", placement);
    const image::Pixels got = image::to_pixels(image::load(output("photo_watermarked.png")));
    // The reference reads the same input files as the watermarker, so both sides start from
    // identical decoded pixels.
    const image::Pixels want =
        composed_in_full(image::load(input("photo.png")), image::load(input("logo.png")), placement);
    ASSERT_EQ(got.channels, 3);
    // This must stop the test on a mismatch, because the loop indexes both buffers with got's
    // length.
    ASSERT_EQ(got.data.size(), want.data.size());
    // The largest difference decides the result, with one level allowed for rounding. The number
    // of differing values serves the failure message alone.
    int largest = 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < got.data.size(); ++i) {
      const int difference = std::abs(int{got.data[i]} - int{want.data[i]});
      largest = std::max(largest, difference);
      differing += difference != 0;
    }
    EXPECT_LE(largest, 1) << differing << " values differ";
  }
}

// Runs the same pair with the flag off and on. The logo shrinks to 0.4 of its size, so it covers x
// 400 to 600 and y 350 to 450, with red from (460, 380) to (540, 420).
TEST_F(LogoWatermarkerTest, WhiteBackgroundRemovalLetsTheImageShowThrough) {
  image::save_png(solid(1000, 800, {0, 0, 255}), input("main.png"));
  // A white logo with a red middle: 200 x 100 on the image, red 80 x 40.
  image::save_png(image::compose_over(solid(500, 250, {255, 255, 255}), solid(200, 100, {255, 0, 0}), 150, 75),
                  input("logo.png"));
  for (bool remove : {false, true}) {
    run("main.png", "logo.png", {}, remove);
    const image::Image out = image::load(output("main_watermarked.png"));
    // The probed corner is pure white, at distance 0 from white, so removal makes it fully clear
    // and the blue main image shows.
    const std::vector<double> expected_corner =
        remove ? std::vector<double>{0, 0, 255} : std::vector<double>{255, 255, 255};
    // Three probes: the logo's white margin, which depends on the flag; its red middle, which must
    // survive removal; and a point 5 px left of the logo, which must stay untouched.
    EXPECT_EQ(pixel(out, 405, 355), expected_corner) << "remove_white_bg " << remove;
    EXPECT_EQ(pixel(out, 500, 400), (std::vector<double>{255, 0, 0})) << "remove_white_bg " << remove;
    EXPECT_EQ(pixel(out, 395, 355), (std::vector<double>{0, 0, 255})) << "remove_white_bg " << remove;
  }
}

TEST_F(LogoWatermarkerTest, NamesTheOutputsAfterTheMainImage) {
  image::save_jpeg(solid(300, 200, {20, 120, 40}), input("3f2a_main.JPG"));
  image::save_png(solid(50, 50, {255, 0, 0, 255}), input("3f2a_logo.png"));
  const Json record = run("3f2a_main.JPG", "3f2a_logo.png");
  // Comparing the dumped text also pins the order of the keys. The output keeps the main file's
  // extension in its own case, .JPG, while the preview gets a lower-case .jpg.
  EXPECT_EQ(record.dump(),
            R"({"status":"SUCCESS","output_file":"3f2a_main_watermarked.JPG","preview_file":"3f2a_main_preview.jpg"})");
  // An exact listing also shows that no temporary file stays behind after a successful run.
  EXPECT_EQ(listing(dir_.path() / "outputs"),
            (std::vector<std::string>{"3f2a_main_preview.jpg", "3f2a_main_watermarked.JPG"}));
}

// Feeds one main image per format through the same logo and compares the container, bands, profile
// and resolution of each result with its source.
TEST_F(LogoWatermarkerTest, KeepsTheMainImagesFormatModeProfileAndResolution) {
  const std::string profile = testkit::srgb_profile();
  // Adds the shared sRGB profile and an equal resolution on both axes, so each file can be given
  // its own dpi and a mix-up between them would show.
  const auto tagged = [&](const image::Image& picture, double dpi) {
    return image::with_resolution(image::with_icc_profile(picture, profile), {dpi, dpi});
  };
  // Transparent on the left half, so the output must keep alpha there.
  const image::Image half_clear =
      image::compose_over(solid(400, 300, {0, 0, 0, 0}), solid(200, 300, {0, 128, 0}), 200, 0);
  image::save_jpeg(tagged(solid(400, 300, {10, 100, 200}), 300.0), input("photo.jpg"));
  image::save_png(tagged(half_clear, 150.0), input("scan.PNG"));
  image::save_as(tagged(solid(400, 300, {10, 100, 200}), 96.0), input("still.tif"), ".tif");
  // Saved without profile or resolution, so the test also sees that no profile is added. Its dpi
  // of 0.0 in the table means that the resolution is not checked.
  image::save_as(solid(400, 300, {10, 100, 200}), input("web.webp"), ".webp");
  image::save_png(solid(60, 30, {255, 0, 0}), input("logo.png"));

  struct Case {
    std::string main, output, loader;
    int bands;
    bool profile;
    double dpi;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", "photo_watermarked.jpg", "jpegload", 3, true, 300.0},
      {"scan.PNG", "scan_watermarked.PNG", "pngload", 4, true, 150.0},
      {"still.tif", "still_watermarked.tif", "tiffload", 3, true, 96.0},
      {"web.webp", "web_watermarked.webp", "webpload", 3, false, 0.0},
  };
  for (const auto& c : cases) {
    const Json record = run(c.main, "logo.png");
    ASSERT_EQ(record.at("output_file"), c.output);
    const image::Image out = image::load(output(c.output));
    // rfind with position 0 is a starts-with test. It is needed because libvips loader names can
    // carry a suffix, such as jpegload_buffer.
    EXPECT_EQ(std::string(out.vips().get_string(VIPS_META_LOADER)).rfind(c.loader, 0), 0u) << c.main;
    EXPECT_EQ(out.bands(), c.bands) << c.main;
    EXPECT_EQ(out.icc_profile().has_value(), c.profile) << c.main;
    // EXPECT does not stop the test, so the second condition keeps a missing profile from being
    // dereferenced after the failure above.
    if (c.profile && out.icc_profile()) {
      EXPECT_EQ(*out.icc_profile(), profile) << c.main;
    }
    if (c.dpi > 0) {
      // The tolerance covers formats that store rounded units: PNG keeps whole pixels per metre,
      // so 150 dpi becomes 5906 per metre, or 150.01 dpi.
      EXPECT_NEAR(out.resolution().x_dpi, c.dpi, 0.05) << c.main;
      EXPECT_NEAR(out.resolution().y_dpi, c.dpi, 0.05) << c.main;
    }
    if (c.loader != "webpload") {  // lossy by default
      // The default 20% of 400 px gives an 80 x 40 logo, and every one of its pixels must still
      // read as red, in the JPEG too.
      EXPECT_EQ(red_area(out).count, 80 * 40) << c.main;
    } else {
      // (200, 150) is the centre of both image and logo, far from any edge where lossy coding
      // would mix in blue.
      const std::vector<double> middle = pixel(out, 200, 150);
      EXPECT_GT(middle[0], 230) << c.main;
      EXPECT_LT(middle[2], 25) << c.main;
    }
    const image::Image preview = image::load(output(record.at("preview_file")));
    EXPECT_EQ(std::string(preview.vips().get_string(VIPS_META_LOADER)).rfind("jpegload", 0), 0u) << c.main;
    // This matters most for scan.PNG, whose four bands must become three because a JPEG holds no
    // alpha.
    EXPECT_EQ(preview.bands(), 3) << c.main;
  }
  // The JPEG is written by the fidelity rule: 4:4:4 at quality 100.
  const testkit::JpegFacts facts = testkit::jpeg_facts(testkit::read_bytes(output("photo_watermarked.jpg")));
  // Each byte holds a component's horizontal and vertical sampling factors, so 0x11 for all three
  // means colour is stored at full resolution.
  EXPECT_EQ(facts.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
  for (int value : facts.quant_values) EXPECT_EQ(value, 1);
  // The PNG keeps its transparency where the logo is not.
  const image::Image scan = image::load(output("scan_watermarked.PNG"));
  // (20, 20) lies in the clear left half and (380, 20) in the green right half; both are well away
  // from the logo, which covers x 160 to 240 and y 130 to 170.
  EXPECT_EQ(pixel(scan, 20, 20)[3], 0.0);
  EXPECT_EQ(pixel(scan, 380, 20), (std::vector<double>{0, 128, 0, 255}));
}

TEST_F(LogoWatermarkerTest, GreyAndCmykJpegsComeOutAsRgbJpegs) {
  image::save_jpeg(solid(400, 300, {90}), input("grey.jpeg"));
  // Calls libvips directly to make a real CMYK file; naming sRGB as the input profile tells the
  // conversion how to read a picture that has none embedded.
  solid(400, 300, {10, 100, 200})
      .vips()
      .icc_transform("cmyk", vips::VImage::option()->set("input_profile", "srgb"))
      .jpegsave(input("print.jpg").c_str(), vips::VImage::option()->set("Q", 95));
  // Checks the test's own input: if the file were not CMYK, the rest would pass without testing
  // the conversion.
  ASSERT_EQ(image::load(input("print.jpg")).mode(), image::Mode::cmyk);
  image::save_png(solid(60, 30, {255, 0, 0}), input("logo.png"));
  for (const std::string name : {"grey.jpeg", "print.jpg"}) {
    const Json record = run(name, "logo.png");
    const image::Image out = image::load(output(record.at("output_file")));
    EXPECT_EQ(out.mode(), image::Mode::rgb) << name;
    EXPECT_EQ(red_area(out).count, 80 * 40) << name;
    // Outside the logo the image looks as it did: grey stays grey.
    const std::vector<double> corner = pixel(out, 10, 10);
    if (name == "grey.jpeg") {
      // One grey band of 90 must become three equal bands, with no tint and no change in level.
      EXPECT_EQ(corner, (std::vector<double>{90, 90, 90})) << name;
    }
    // For print.jpg the output must carry no profile at all; for grey.jpeg this check holds either
    // way.
    EXPECT_FALSE(out.icc_profile().has_value() && name == "print.jpg") << "a CMYK profile on RGB pixels";
  }
}

TEST_F(LogoWatermarkerTest, TurnsThePhotographUprightFirst) {
  // The copy gives this test its own image header, so setting the orientation does not alter one
  // that libvips may share.
  vips::VImage side = solid(400, 200, {0, 0, 255}).vips().copy();
  // Orientation 6 tells viewers to turn the picture a quarter clockwise, so the stored 400 x 200
  // is really a 200 x 400 photograph.
  side.set(VIPS_META_ORIENTATION, 6);
  side.jpegsave(input("side.jpg").c_str(), vips::VImage::option()->set("Q", 100));
  image::save_png(solid(60, 30, {255, 0, 0}), input("logo.png"));
  // Measured on the upright image, the logo is 100 x 50 and centred on (100, 100). Placed before
  // the turn, it would be sized from 400 px and centred elsewhere.
  run("side.jpg", "logo.png", {50.0, 25.0, 50.0, 0.0});
  const image::Image out = image::load(output("side_watermarked.jpg"));
  EXPECT_EQ(out.width(), 200);
  EXPECT_EQ(out.height(), 400);
  // The pixels are now upright, so the tag must say so; a leftover 6 would make viewers turn the
  // result a second time.
  EXPECT_EQ(image::exif_orientation(out), 1);
  const Box red = red_area(out);
  EXPECT_NEAR((red.top + red.bottom) / 2.0, 100.0, 1.0);  // a quarter down the upright image
}

TEST_F(LogoWatermarkerTest, PreviewOfALargePhotographFitsIn800) {
  image::save_jpeg(solid(4000, 3000, {200, 180, 160}), input("big.jpg"));
  image::save_png(solid(40, 20, {255, 0, 0}), input("logo.png"));
  run("big.jpg", "logo.png");
  const image::Image preview = image::load(output("big_preview.jpg"));
  EXPECT_EQ(preview.width(), 800);
  EXPECT_EQ(preview.height(), 600);
  const testkit::JpegFacts facts = testkit::jpeg_facts(testkit::read_bytes(output("big_preview.jpg")));
  // At quality 100 every quantisation value is 1, as in the full output, so any other table shows
  // that the preview is compressed harder.
  EXPECT_NE(facts.quant_values, std::vector<int>(facts.quant_values.size(), 1)) << "quality 85, not 100";
}

// Judges the preview against one made by resizing the written result at full size. Agreement is
// measured on average, since two ways of shrinking need not match pixel by pixel.
TEST_F(LogoWatermarkerTest, APreviewFromTheScaledDecodeLooksLikeOneFromEveryPixel) {
  // Fine detail, which a careless shrink would alias: stripes and a gradient.
  image::Pixels main{3400, 2500, 3, {}};
  main.data.reserve(static_cast<std::size_t>(main.width) * main.height * 3);
  for (int y = 0; y < main.height; ++y)
    for (int x = 0; x < main.width; ++x)
      for (int c = 0; c < 3; ++c)
        main.data.push_back(static_cast<std::uint8_t>(c == 0 ? ((x / 3) % 2) * 200 : c == 1 ? y % 256 : (x + y) / 24));
  image::save_jpeg(image::from_pixels(main), input("detail.jpg"), {.quality = 95});
  image::save_png(solid(40, 20, {255, 0, 0}), input("logo.png"));
  run("detail.jpg", "logo.png");
  const image::Image written = image::load(output("detail_watermarked.jpg"));
  const image::Pixels got = image::to_pixels(image::load(output("detail_preview.jpg")));
  // The same preview from the fully decoded result.
  image::save_jpeg(image::to_rgb(image::resize_exact(written, got.width, got.height)), input("full.jpg"),
                   {.quality = 85, .chroma_subsampling = true});
  const image::Pixels want = image::to_pixels(image::load(input("full.jpg")));
  ASSERT_EQ(got.width, 800);
  // 2500 x 800 / 3400 is 588.2, rounded to 588. The reference takes its size from got, so these
  // fixed numbers are what tests the size.
  ASSERT_EQ(got.height, 588);
  ASSERT_EQ(got.data.size(), want.data.size());
  double total = 0;
  for (std::size_t i = 0; i < got.data.size(); ++i) total += std::abs(int{got.data[i]} - int{want.data[i]});
  // The mean difference per colour value, in levels out of 255.
  EXPECT_LT(total / static_cast<double>(got.data.size()), 1.5);
}

// Each case must throw a message a user can act on and leave outputs/ empty, however far the work
// had got.
TEST_F(LogoWatermarkerTest, BadInputFailsAndLeavesNoOutputs) {
  image::save_png(solid(1000, 800, {0, 0, 255}), input("main.png"));
  image::save_png(solid(500, 250, {255, 0, 0}), input("logo.png"));
  image::save_jpeg(testkit::gradient(600, 400), input("whole.jpg"));
  const std::string jpeg = testkit::read_bytes(input("whole.jpg"));
  // Half of the file keeps a readable header, so the picture opens and the fault appears later,
  // while its pixels are being decoded.
  testkit::write_file(input("cut.jpg"), jpeg.substr(0, jpeg.size() / 2));
  testkit::write_file(input("notes.png"), "these are meeting notes, not a picture\n");
  // Ten thousand million pixels, which must be refused when the image is opened, as main image and
  // as logo.
  testkit::write_file(input("huge.png"), testkit::png_bytes(100000, 100000, testkit::PngColour::rgb));
  image::save_png(solid(1000, 800, {0, 0, 255}), dir_.path() / "outside.png");  // beside inputs/, not in it
  testkit::write_file(input("empty.png"), testkit::png_bytes(0, 0, testkit::PngColour::rgb));
  struct Case {
    std::string main, logo;
    double width_percent;
    std::string message;
  };
  // The messages are matched as parts of the text, so what follows "Input file not found: " is
  // left open. 0.05% of 1000 px is 0.5, cut to 0. The ../outside.png file does exist, so those
  // cases fail because of where it lies.
  const std::vector<Case> cases = {
      {"main.png", "logo.png", 0.0, "The logo width comes out at 0 pixels"},
      {"main.png", "logo.png", 0.05, "The logo width comes out at 0 pixels"},
      {"notes.png", "logo.png", 20.0, "Cannot open image"},
      {"main.png", "notes.png", 20.0, "Cannot open image"},
      // Found while streaming, and said as every image reader says it.
      {"cut.jpg", "logo.png", 20.0, image::kIncompleteImage},
      {"huge.png", "logo.png", 20.0, "Cannot open image"},
      {"main.png", "huge.png", 20.0, "Cannot open image"},
      {"empty.png", "logo.png", 20.0, "Cannot open image"},
      {"gone.png", "logo.png", 20.0, "Input file not found: "},
      {"main.png", "gone.png", 20.0, "Input file not found: "},
      {"../outside.png", "logo.png", 20.0, "Input file not found: "},
      {"main.png", "../outside.png", 20.0, "Input file not found: "},
  };
  for (const auto& c : cases) {
    try {
      run(c.main, c.logo, {50.0, 50.0, c.width_percent, 0.0});
      // Records the failure without throwing, so the handler below is not entered and the
      // remaining cases still run.
      ADD_FAILURE() << c.main << " with " << c.logo << " at " << c.width_percent << "% did not fail";
    } catch (const std::exception& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    // Works because no run has succeeded yet in this folder, which is why the good request has to
    // come after the loop. The cut.jpg case is the strictest, as it fails with the work already
    // under way.
    EXPECT_EQ(listing(dir_.path() / "outputs"), std::vector<std::string>{}) << c.main << " with " << c.logo;
  }
  // The same watermarker goes on to serve a good request.
  EXPECT_EQ(run("main.png", "logo.png").at("status"), "SUCCESS");
}

// Keeps the worker's definition in step with the task table: a task on one side alone, or in a
// different order, makes the two lists differ.
TEST(LogoWatermarkWorker, ServesTheTableTasksOfItsWorkerOnTheirQueue) {
  const worker::WorkerDef def = logo_watermark_worker();
  std::vector<std::string> expected;
  for (const auto& route : tasks::task_table()) {
    if (route.worker != def.name) continue;
    // Work for a task is sent to the queue its route names, so a worker listening on another queue
    // would not receive it.
    EXPECT_EQ(route.queue, def.queue) << route.task;
    expected.emplace_back(route.task);
  }
  std::vector<std::string> served;
  for (const auto& task : def.tasks) served.push_back(task.name);
  EXPECT_EQ(served, expected);
  // Must stop the test on failure, because tasks[0] is read next.
  ASSERT_EQ(def.tasks.size(), 1u);
  // The names the submission route sends; only the white background flag may be left out.
  std::vector<std::string> required, optional;
  // A parameter counts as optional when it has a default value; the conditional picks which of the
  // two lists receives the name.
  for (const auto& param : def.tasks[0].params) (param.default_value ? optional : required).push_back(param.name);
  EXPECT_EQ(required, (std::vector<std::string>{"main_img_filename", "logo_img_filename", "center_x_percent",
                                                "center_y_percent", "logo_width_percent", "rotation_degree"}));
  EXPECT_EQ(optional, std::vector<std::string>{"remove_white_bg"});
}

}  // namespace
}  // namespace bexlo::tools::logo_watermark
