#include "tools/upscale/upscale.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::upscale {
namespace {

namespace fs = std::filesystem;

TEST(UpscaleShrink, OnlyLongSidesAreShrunkAndCutToWholePixels) {
  struct Case {
    cv::Size in, out;
  };
  const Case cases[] = {
      {{1200, 800}, {1200, 800}}, {{800, 1200}, {800, 1200}},  {{2400, 1000}, {1200, 500}}, {{1000, 2400}, {500, 1200}},
      {{1201, 10}, {1200, 9}},    {{3000, 1999}, {1200, 799}}, {{100000, 10}, {1200, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.width) + "x" + std::to_string(c.in.height));
    EXPECT_EQ(network_input_size(c.in), c.out);
  }
}

class UpscaleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    upscaler.load(EDSR_FIXTURE);
    fs::create_directories(inputs);
  }
  cv::Mat pattern(int width, int height, int type = CV_8UC3) {
    cv::Mat image(height, width, type);
    cv::randu(image, 0, 256);
    return image;
  }
  std::vector<std::string> outputs_now() const {
    std::vector<std::string> names;
    if (fs::exists(outputs))
      for (const auto& entry : fs::directory_iterator(outputs)) names.push_back(entry.path().filename().string());
    return names;
  }

  testkit::TempDir dir;
  fs::path inputs = dir / "inputs";
  fs::path outputs = dir / "outputs";
  Upscaler upscaler;
};

TEST_F(UpscaleFiles, SizesAfterTheShrinkRuleAndTheFourfoldNetwork) {
  struct Case {
    cv::Size in, out;
  };
  // A very wide strip would shrink to no rows at all: it keeps one.
  const Case cases[] = {{{1200, 800}, {4800, 3200}}, {{2400, 1000}, {4800, 2000}}, {{100000, 2}, {4800, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.width) + "x" + std::to_string(c.in.height));
    ASSERT_TRUE(cv::imwrite((inputs / "in.png").string(), pattern(c.in.width, c.in.height)));
    const Json record = upscaler.upscale_file("in.png", inputs, outputs);
    EXPECT_EQ(record, (Json{{"status", "Image upscaled successfully"},
                            {"output_file", "in_upscaled.png"},
                            {"download_url", "/outputs/in_upscaled.png"}}));
    const cv::Mat out = cv::imread((outputs / "in_upscaled.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(out.size(), c.out);
  }
}

TEST_F(UpscaleFiles, TheNetworkComputesEveryPixel) {
  // The test graph repeats each pixel 4 x 4 times, so the output is known exactly.
  const cv::Mat in = pattern(37, 23);
  ASSERT_TRUE(cv::imwrite((inputs / "a1b2.jpg.png").string(), in));
  upscaler.upscale_file("a1b2.jpg.png", inputs, outputs);
  const cv::Mat out = cv::imread((outputs / "a1b2.jpg_upscaled.png").string(), cv::IMREAD_UNCHANGED);
  cv::Mat expected;
  cv::resize(in, expected, {}, 4, 4, cv::INTER_NEAREST);
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
}

TEST_F(UpscaleFiles, TilesMeetWithoutSeamsAndTheFileIsWrittenStripByStrip) {
  // Three tiles across and three down, the last ones partial: every output
  // pixel still comes from its own input pixel, in the written file too.
  const cv::Mat in = pattern(2 * kTile + 44, 2 * kTile + 14);
  cv::Mat expected;
  cv::resize(in, expected, {}, 4, 4, cv::INTER_NEAREST);
  const cv::Mat tiled = upscaler.enlarge(in);
  ASSERT_EQ(tiled.size(), expected.size());
  EXPECT_EQ(cv::norm(tiled, expected, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(tiled, upscaler.enlarge_whole(in), cv::NORM_INF), 0);

  int strips = 0;
  upscaler.enlarge_in_strips(in, [&](const cv::Mat& rows) {
    EXPECT_EQ(rows.cols, in.cols * 4);
    EXPECT_EQ(rows.rows, strips < 2 ? kTile * 4 : 14 * 4);
    ++strips;
  });
  EXPECT_EQ(strips, 3);

  ASSERT_TRUE(cv::imwrite((inputs / "wide.png").string(), in));
  upscaler.upscale_file("wide.png", inputs, outputs);
  const cv::Mat out = cv::imread((outputs / "wide_upscaled.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(out.size(), expected.size());
  EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0);
  EXPECT_EQ(outputs_now(), std::vector<std::string>{"wide_upscaled.png"}) << "no part file is left";
}

TEST_F(UpscaleFiles, TransparencyIsDroppedAndTheResultIsOpaque) {
  cv::Mat rgba = pattern(20, 10, CV_8UC4);
  rgba.forEach<cv::Vec4b>([](cv::Vec4b& p, const int* at) { p[3] = at[1] < 10 ? 0 : 128; });
  ASSERT_TRUE(cv::imwrite((inputs / "clear.png").string(), rgba));
  upscaler.upscale_file("clear.png", inputs, outputs);
  const cv::Mat out = cv::imread((outputs / "clear_upscaled.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(out.channels(), 3);
  EXPECT_EQ(out.size(), cv::Size(80, 40));
}

TEST_F(UpscaleFiles, UnreadableInputsNameTheirPathAndWriteNothing) {
  testkit::write_file(inputs / "notes.png", "this is not an image");
  const std::string names[] = {"notes.png", "missing.png", "../outside.png", ""};
  testkit::write_file(dir / "outside.png", "");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    try {
      upscaler.upscale_file(name, inputs, outputs);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Could not open or find the image: " + (inputs / name).string());
    }
  }
  EXPECT_TRUE(outputs_now().empty());
}

TEST_F(UpscaleFiles, ATruncatedFileFailsWithTheOneMessageForIt) {
  // OpenCV would decode the first half and paint the rest grey.
  for (const std::string ext : {".jpg", ".png"}) {
    SCOPED_TRACE(ext);
    std::vector<unsigned char> whole;
    ASSERT_TRUE(cv::imencode(ext, pattern(320, 240), whole));
    const std::string bytes(whole.begin(), whole.end());
    testkit::write_file(inputs / ("cut" + ext), bytes.substr(0, bytes.size() / 2));
    try {
      upscaler.upscale_file("cut" + ext, inputs, outputs);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), image::kIncompleteImage);
    }
  }
  EXPECT_TRUE(outputs_now().empty());
}

TEST(UpscaleModel, FetchedOnceWhenMissingAndFailuresAreAnsweredUntilItArrives) {
  testkit::HttpFileServer server;
  testkit::TempDir dir;
  const fs::path model = dir / "tools" / kModelFile;

  Upscaler upscaler;
  ModelKeeper keeper(upscaler, model, server.url("/EDSR_x4.pb"));
  keeper.prepare_at_start();  // the server has no model yet: kept as the failure, no throw
  EXPECT_FALSE(upscaler.loaded());
  try {
    keeper.require(nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find(model.string()), std::string::npos) << message;
    EXPECT_NE(message.find(server.url("/EDSR_x4.pb")), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(model));
  const int asked_before = server.gets("/EDSR_x4.pb");

  server.set("/EDSR_x4.pb", testkit::HttpFileServer::Route::file(testkit::read_file(EDSR_FIXTURE)));
  keeper.require(nullptr);
  EXPECT_TRUE(upscaler.loaded());
  EXPECT_EQ(testkit::read_file(model), testkit::read_file(EDSR_FIXTURE));
  keeper.require(nullptr);
  EXPECT_EQ(server.gets("/EDSR_x4.pb") - asked_before, 1);
}

TEST(UpscaleModel, PresentModelIsNotFetchedAndABrokenOneIsReported) {
  testkit::HttpFileServer server;
  testkit::TempDir dir;
  const fs::path model = dir / kModelFile;
  testkit::write_file(model, "not a graph");
  Upscaler upscaler;
  ModelKeeper keeper(upscaler, model, server.url("/EDSR_x4.pb"));
  keeper.prepare_at_start();
  EXPECT_FALSE(upscaler.loaded());
  try {
    keeper.require(nullptr);
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot load the model " + model.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.gets("/EDSR_x4.pb"), 0);
}

}  // namespace
}  // namespace bexlo::tools::upscale
