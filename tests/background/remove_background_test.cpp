#include "background/remove_background.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_fixtures.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::background {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = BEXLO_U2NET_FIXTURE;

// A red disc on a blue ground, width x height, written as JPEG (with an
// EXIF orientation when given).
void write_photo(const fs::path& path, int width, int height, int orientation = 1) {
  image::Pixels pixels{width, height, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside =
          (x - width / 2) * (x - width / 2) + (y - height / 2) * (y - height / 2) < (width / 4) * (width / 4);
      std::uint8_t* p = &pixels.data[(static_cast<std::size_t>(y) * width + x) * 3];
      p[0] = inside ? 220 : 20;
      p[1] = inside ? 40 : 60;
      p[2] = inside ? 30 : 200;
    }
  }
  const image::Image tagged = image::with_resolution(
      image::with_icc_profile(image::from_pixels(pixels), testkit::srgb_profile()), {300.0, 300.0});
  vips::VImage img = tagged.vips().copy();
  if (orientation == 1) {
    image::save_jpeg(tagged, path);
  } else {
    // The shared writer drops EXIF on purpose; libvips itself keeps the tag.
    img.set("orientation", orientation);
    img.jpegsave(path.string().c_str());
  }
}

struct Folders {
  testkit::TempDir root{"bexlo-nobg"};
  fs::path inputs = root / "inputs";
  fs::path outputs = root / "outputs";
  fs::path models = root / "models";
  Folders() {
    fs::create_directories(inputs);
    fs::create_directories(outputs);
    fs::create_directories(models);
  }
  RemoveOptions with_fixture_model() {
    fs::copy_file(kFixture, models / kU2NetFileName, fs::copy_options::overwrite_existing);
    RemoveOptions options;
    options.model = ModelSource{models, "http://127.0.0.1:9/u2net.onnx"};
    return options;
  }
  std::vector<std::string> output_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST(RemoveBackground, JpegInPngWithAlphaOut) {
  struct Case {
    const char* name;
    int orientation;
    int out_width, out_height;
  };
  const Case cases[] = {{"upright", 1, 120, 80}, {"taken on its side", 6, 80, 120}};
  for (const auto& c : cases) {
    Folders dirs;
    const fs::path input = dirs.inputs / "abc123_photo.jpg";
    write_photo(input, 120, 80, c.orientation);
    std::vector<std::string> steps;
    RemoveOptions options = dirs.with_fixture_model();
    options.report = [&](const std::string& step) { steps.push_back(step); };

    const Json result = remove_background(input, dirs.outputs, options);
    EXPECT_EQ(result.dump(), R"({"output_file":"abc123_photo_nobg.png","status":"Background removed successfully"})")
        << c.name;
    EXPECT_EQ(dirs.output_names(), std::vector<std::string>{"abc123_photo_nobg.png"});
    const image::Image out = image::load(dirs.outputs / "abc123_photo_nobg.png");
    EXPECT_EQ(out.mode(), image::Mode::rgba) << c.name;
    EXPECT_EQ(out.width(), c.out_width) << c.name;
    EXPECT_EQ(out.height(), c.out_height) << c.name;
    EXPECT_EQ(out.icc_profile(), testkit::srgb_profile()) << c.name;
    EXPECT_NEAR(out.resolution().x_dpi, 300.0, 0.5) << c.name;
    EXPECT_FALSE(steps.empty());
  }
}

TEST(RemoveBackground, CmykProfileIsNotPutOnTheRgbCutOut) {
  Folders dirs;
  const fs::path input = dirs.inputs / "print.jpg";
  write_photo(dirs.inputs / "rgb.jpg", 90, 60);
  const vips::VImage cmyk = image::load(dirs.inputs / "rgb.jpg")
                                .vips()
                                .icc_transform("cmyk", vips::VImage::option()->set("input_profile", "srgb"));
  cmyk.jpegsave(input.string().c_str());
  ASSERT_EQ(image::load(input).mode(), image::Mode::cmyk);
  ASSERT_TRUE(image::load(input).icc_profile().has_value());

  remove_background(input, dirs.outputs, dirs.with_fixture_model());
  const image::Image out = image::load(dirs.outputs / "print_nobg.png");
  EXPECT_EQ(out.mode(), image::Mode::rgba);
  EXPECT_FALSE(out.icc_profile().has_value());
}

TEST(RemoveBackground, BadInputFailsAndLeavesNothing) {
  Folders dirs;
  RemoveOptions options = dirs.with_fixture_model();
  const fs::path missing = dirs.inputs / "gone.png";
  try {
    remove_background(missing, dirs.outputs, options);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Input file not found: " + missing.string());
  }

  const fs::path text = dirs.inputs / "notes.jpg";
  testkit::write_file(text, "this is not an image");
  EXPECT_THROW(remove_background(text, dirs.outputs, options), std::runtime_error);

  const fs::path truncated = dirs.inputs / "cut.jpg";
  write_photo(dirs.inputs / "whole.jpg", 200, 150);
  const std::string whole = testkit::read_file(dirs.inputs / "whole.jpg");
  testkit::write_file(truncated, whole.substr(0, whole.size() / 3));
  EXPECT_THROW(remove_background(truncated, dirs.outputs, options), std::runtime_error);

  const fs::path empty = dirs.inputs / "empty.png";
  testkit::write_file(empty, testkit::png_bytes(0, 0, testkit::PngColour::rgb));
  EXPECT_THROW(remove_background(empty, dirs.outputs, options), std::runtime_error);
  EXPECT_TRUE(dirs.output_names().empty());
}

TEST(RemoveBackground, AStripOneHundredThousandPixelsWide) {
  Folders dirs;
  const fs::path strip = dirs.inputs / "strip.png";
  image::save_png(testkit::gradient(100'000, 2), strip);
  remove_background(strip, dirs.outputs, dirs.with_fixture_model());
  const image::Image out = image::load(dirs.outputs / "strip_nobg.png");
  EXPECT_EQ(out.mode(), image::Mode::rgba);
  EXPECT_EQ(out.width(), 100'000);
  EXPECT_EQ(out.height(), 2);
}

TEST(RemoveBackground, MissingModelThatCannotBeFetchedNamesFileAndAddress) {
  testkit::HttpFileServer server;
  const std::string model = testkit::read_file(kFixture);
  server.set("/cut/u2net.onnx", testkit::HttpFileServer::Route::file(model).without_ranges().cut(model.size() / 2));
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      // Nothing listens there.
      {"refused", "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/models/u2net.onnx"},
      {"not found", server.url("/missing/u2net.onnx")},
      {"cut short", server.url("/cut/u2net.onnx")},
  };
  for (const auto& c : cases) {
    Folders dirs;
    write_photo(dirs.inputs / "p.jpg", 64, 48);
    RemoveOptions options;
    options.model = ModelSource{dirs.models, c.url};
    try {
      remove_background(dirs.inputs / "p.jpg", dirs.outputs, options);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find((dirs.models / kU2NetFileName).string()), std::string::npos) << message;
      EXPECT_NE(message.find(c.url), std::string::npos) << message;
    }
    EXPECT_FALSE(fs::exists(dirs.models / kU2NetFileName)) << c.name;
    EXPECT_TRUE(dirs.output_names().empty()) << c.name;
  }
}

TEST(RemoveBackground, DamagedModelFileIsNamedWithTheWayOut) {
  Folders dirs;
  write_photo(dirs.inputs / "p.jpg", 64, 48);
  const std::string model = testkit::read_file(kFixture);
  testkit::write_file(dirs.models / kU2NetFileName, model.substr(0, model.size() / 2));
  RemoveOptions options;
  options.model = ModelSource{dirs.models, "http://127.0.0.1:9/u2net.onnx"};
  try {
    remove_background(dirs.inputs / "p.jpg", dirs.outputs, options);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find((dirs.models / kU2NetFileName).string()), std::string::npos) << message;
    EXPECT_NE(message.find("remove it to have it fetched again"), std::string::npos) << message;
  }
  EXPECT_TRUE(dirs.output_names().empty());
}

TEST(RemoveBackground, FetchesTheModelOnFirstUseWithProgress) {
  Folders dirs;
  testkit::HttpFileServer server;
  server.set("/files/u2net.onnx", testkit::HttpFileServer::Route::file(testkit::read_file(kFixture)));
  const std::string url = server.url("/files/u2net.onnx");

  write_photo(dirs.inputs / "p.jpg", 64, 48);
  RemoveOptions options;
  options.model = ModelSource{dirs.models / "u2net-home", url};
  std::vector<download::Progress> seen;
  options.download_progress = [&](const download::Progress& progress) { seen.push_back(progress); };
  remove_background(dirs.inputs / "p.jpg", dirs.outputs, options);
  EXPECT_EQ(testkit::read_file(dirs.models / "u2net-home" / kU2NetFileName), testkit::read_file(kFixture));
  EXPECT_FALSE(fs::exists(dirs.models / "u2net-home" / (std::string(kU2NetFileName) + ".part")));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().received, fs::file_size(kFixture));
  const int fetched = server.gets("/files/u2net.onnx");
  EXPECT_GE(fetched, 1);

  // A second image uses the file in place.
  remove_background(dirs.inputs / "p.jpg", dirs.outputs, options);
  EXPECT_EQ(server.gets("/files/u2net.onnx"), fetched);
}

}  // namespace
}  // namespace bexlo::background
