#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <string>

#include "background/matting.h"
#include "background/u2net.h"
#include "testkit/temp_dir.h"

namespace bexlo::background {
namespace {

const std::filesystem::path kFixture = BEXLO_U2NET_FIXTURE;

TEST(U2NetModel, FixtureRunsAndGivesTheFusedMapAtTheImageSize) {
  EXPECT_EQ(onnx_output_names(kFixture), (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
  U2Net net(kFixture);
  EXPECT_EQ(net.output_name(), "d0");

  cv::Mat image(90, 140, CV_8UC3);
  cv::randu(image, 0, 256);
  const cv::Mat map = net.run(u2net_input(image));
  ASSERT_EQ(map.dims, 4);
  EXPECT_EQ(map.size[0], 1);
  EXPECT_EQ(map.size[1], 1);
  EXPECT_EQ(map.size[2], kU2NetSide);
  EXPECT_EQ(map.size[3], kU2NetSide);

  const cv::Mat mask = net.predict_mask(image);
  EXPECT_EQ(mask.size(), image.size());
  EXPECT_EQ(mask.type(), CV_8U);
  double lowest = 0, highest = 0;
  cv::minMaxIdx(mask, &lowest, &highest);
  EXPECT_LE(lowest, 5);  // stretched between the map's own extremes
  EXPECT_GE(highest, 250);
}

TEST(U2NetModel, ModelThatCannotBeReadIsNamed) {
  testkit::TempDir dir;
  const auto bad = dir / "u2net.onnx";
  testkit::write_file(bad, "<html>not a model</html>");
  for (const auto& path : {bad, dir / "missing.onnx"}) {
    try {
      U2Net net(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(U2NetInput, DividesByTheLargestValueThenNormalisesPerPlane) {
  struct Case {
    cv::Vec3b pixel;  // R, G, B
    float expected[3];
  };
  const Case cases[] = {
      // The largest value (200) becomes 1.0.
      {{200, 100, 0}, {(1.0f - 0.485f) / 0.229f, (0.5f - 0.456f) / 0.224f, (0.0f - 0.406f) / 0.225f}},
      {{255, 255, 255}, {(1.0f - 0.485f) / 0.229f, (1.0f - 0.456f) / 0.224f, (1.0f - 0.406f) / 0.225f}},
      // All black: no division by zero.
      {{0, 0, 0}, {-0.485f / 0.229f, -0.456f / 0.224f, -0.406f / 0.225f}},
  };
  for (const auto& c : cases) {
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(100, 50)}) {
      const cv::Mat image(size, CV_8UC3, cv::Scalar(c.pixel[0], c.pixel[1], c.pixel[2]));
      const cv::Mat blob = u2net_input(image);
      ASSERT_EQ(blob.dims, 4);
      ASSERT_EQ(blob.size[1], 3);
      ASSERT_EQ(blob.size[2], kU2NetSide);
      ASSERT_EQ(blob.size[3], kU2NetSide);
      const float* data = blob.ptr<float>();
      const std::size_t plane = kU2NetSide * kU2NetSide;
      for (int ch = 0; ch < 3; ++ch) {
        for (std::size_t at : {std::size_t{0}, plane / 2 + 17, plane - 1}) {
          EXPECT_NEAR(data[ch * plane + at], c.expected[ch], 1e-4) << "plane " << ch;
        }
      }
    }
  }
}

TEST(U2NetOutput, StretchesBetweenExtremesAndResizes) {
  const int sizes[] = {1, 1, 4, 4};
  cv::Mat map(4, sizes, CV_32F);
  float* v = map.ptr<float>();
  for (int i = 0; i < 16; ++i) v[i] = 0.2f + 0.4f * static_cast<float>(i) / 15.0f;

  const cv::Mat same = mask_from_map(map, cv::Size(4, 4));
  EXPECT_EQ(same.at<unsigned char>(0, 0), 0);
  EXPECT_EQ(same.at<unsigned char>(3, 3), 255);
  EXPECT_NEAR(same.at<unsigned char>(1, 3), 7 * 255 / 15, 1);

  const cv::Mat wide = mask_from_map(map, cv::Size(40, 20));
  EXPECT_EQ(wide.size(), cv::Size(40, 20));
  EXPECT_LT(wide.at<unsigned char>(0, 0), wide.at<unsigned char>(19, 39));

  cv::Mat flat(4, sizes, CV_32F, cv::Scalar(0.7));
  EXPECT_EQ(cv::countNonZero(mask_from_map(flat, cv::Size(8, 8))), 0);
}

TEST(MaskSmoothing, RemovesSpecksKeepsShapesAndIsBinary) {
  cv::Mat mask(60, 60, CV_8U, cv::Scalar(0));
  mask.at<unsigned char>(5, 5) = 255;                      // a speck
  cv::rectangle(mask, cv::Rect(20, 20, 25, 25), 200, -1);  // a shape, not quite sure
  mask.at<unsigned char>(30, 30) = 0;                      // a pinhole
  const cv::Mat smooth = smooth_mask(mask);
  EXPECT_EQ(smooth.at<unsigned char>(5, 5), 0);
  EXPECT_EQ(smooth.at<unsigned char>(32, 32), 255);
  EXPECT_EQ(smooth.at<unsigned char>(30, 30), 255);
  EXPECT_EQ(smooth.at<unsigned char>(10, 50), 0);
  EXPECT_EQ(cv::countNonZero((smooth != 0) & (smooth != 255)), 0);
}

TEST(Trimap, ThresholdsAreStrict) {
  struct Case {
    unsigned char value;
    unsigned char expected;
  };
  const Case cases[] = {{255, kTrimapForeground}, {241, kTrimapForeground}, {240, kTrimapUnknown},
                        {128, kTrimapUnknown},    {10, kTrimapUnknown},     {9, kTrimapBackground},
                        {0, kTrimapBackground}};
  MattingSettings no_erosion;
  no_erosion.erode_size = 0;
  for (const auto& c : cases) {
    const cv::Mat mask(8, 8, CV_8U, cv::Scalar(c.value));
    EXPECT_EQ(make_trimap(mask, no_erosion).at<unsigned char>(4, 4), c.expected) << int(c.value);
  }
}

TEST(Trimap, ErosionOpensAnUnknownBandOnBothSidesOfTheEdge) {
  cv::Mat mask(100, 100, CV_8U, cv::Scalar(0));
  mask.colRange(50, 100).setTo(255);  // foreground on the right, touching the image border
  const cv::Mat trimap = make_trimap(mask);
  const auto at = [&](int x) { return trimap.at<unsigned char>(50, x); };
  EXPECT_EQ(at(30), kTrimapBackground);
  EXPECT_EQ(at(44), kTrimapBackground);
  for (int x = 46; x <= 53; ++x) EXPECT_EQ(at(x), kTrimapUnknown) << x;
  EXPECT_EQ(at(56), kTrimapForeground);
  // The image border is no edge: the sure regions reach it.
  EXPECT_EQ(at(0), kTrimapBackground);
  EXPECT_EQ(at(99), kTrimapForeground);
  EXPECT_EQ(trimap.at<unsigned char>(0, 75), kTrimapForeground);
}

// A two-colour image with a known soft edge: alpha ramps from 0 to 1 over
// `ramp` pixels around x = 48.
struct SoftEdge {
  cv::Mat rgb, truth;  // truth: float alpha
  cv::Vec3f fg{0.85f, 0.2f, 0.15f}, bg{0.1f, 0.3f, 0.9f};

  SoftEdge(cv::Size size, double ramp) : rgb(size, CV_8UC3), truth(size, CV_32F) {
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const double edge = size.width / 2.0 + 6.0 * std::sin(y / 9.0);
        const float a = static_cast<float>(std::clamp((x + 0.5 - edge) / ramp + 0.5, 0.0, 1.0));
        truth.at<float>(y, x) = a;
        const cv::Vec3f c = a * fg + (1 - a) * bg;
        rgb.at<cv::Vec3b>(y, x) =
            cv::Vec3b(cv::saturate_cast<unsigned char>(c[0] * 255), cv::saturate_cast<unsigned char>(c[1] * 255),
                      cv::saturate_cast<unsigned char>(c[2] * 255));
      }
    }
  }
  // The coarse mask a network would give: a hard step at the edge.
  cv::Mat hard_mask() const {
    cv::Mat mask = truth >= 0.5f;
    return mask;
  }
};

double mean_abs_error(const cv::Mat& alpha8, const cv::Mat& truth, const cv::Mat& where) {
  cv::Mat alpha;
  alpha8.convertTo(alpha, CV_32F, 1.0 / 255.0);
  cv::Mat diff;
  cv::absdiff(alpha, truth, diff);
  return cv::mean(diff, where)[0];
}

TEST(Matting, RecoversAKnownSoftEdge) {
  struct Case {
    const char* name;
    long long max_working_pixels;
    double tolerance;
  };
  const Case cases[] = {{"full size", 1'000'000, 0.01}, {"on a smaller copy", 160 * 120 / 4, 0.04}};
  const SoftEdge scene(cv::Size(160, 120), 8.0);
  const cv::Mat trimap = make_trimap(scene.hard_mask());
  const cv::Mat band = trimap == kTrimapUnknown;
  ASSERT_GT(cv::countNonZero(band), 0);
  for (const auto& c : cases) {
    MattingSettings settings;
    settings.max_working_pixels = c.max_working_pixels;
    const cv::Mat alpha = estimate_alpha(scene.rgb, trimap, settings);
    ASSERT_EQ(alpha.size(), scene.rgb.size());
    EXPECT_LT(mean_abs_error(alpha, scene.truth, band), c.tolerance) << c.name;
    // The hard mask itself is far off in the band, so the check has teeth.
    EXPECT_GT(mean_abs_error(scene.hard_mask(), scene.truth, band), 0.15);
    // Sure regions keep their values.
    EXPECT_EQ(cv::countNonZero((alpha != 255) & (trimap == kTrimapForeground)), 0) << c.name;
    EXPECT_EQ(cv::countNonZero((alpha != 0) & (trimap == kTrimapBackground)), 0) << c.name;
  }
}

TEST(Matting, ForegroundColoursLoseTheBackgroundTint) {
  const SoftEdge scene(cv::Size(160, 120), 12.0);
  cv::Mat alpha8;
  scene.truth.convertTo(alpha8, CV_8U, 255.0);
  const cv::Mat out = compose_cutout(scene.rgb, alpha8);
  ASSERT_EQ(out.type(), CV_8UC4);
  int checked = 0;
  for (int y = 0; y < out.rows; ++y) {
    for (int x = 0; x < out.cols; ++x) {
      const cv::Vec4b p = out.at<cv::Vec4b>(y, x);
      const float a = scene.truth.at<float>(y, x);
      EXPECT_EQ(p[3], alpha8.at<unsigned char>(y, x));
      if (a < 0.25f || a > 0.75f) continue;
      ++checked;
      // The observed colour is half blue; the estimate is the red foreground.
      for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], scene.fg[ch] * 255, 20) << x << "," << y;
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(out.at<cv::Vec4b>(5, 2), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(out.at<cv::Vec4b>(5, 157), cv::Vec4b(scene.rgb.at<cv::Vec3b>(5, 157)[0], scene.rgb.at<cv::Vec3b>(5, 157)[1],
                                                 scene.rgb.at<cv::Vec3b>(5, 157)[2], 255));
}

TEST(Matting, CutOutFromACoarseMask) {
  const SoftEdge scene(cv::Size(200, 150), 8.0);
  // A blocky mask, as a 320-pixel map enlarged would be, with a speck.
  cv::Mat coarse;
  cv::resize(scene.hard_mask(), coarse, cv::Size(20, 15), 0, 0, cv::INTER_AREA);
  cv::Mat mask;
  cv::resize(coarse, mask, scene.rgb.size(), 0, 0, cv::INTER_LINEAR);
  mask.at<unsigned char>(10, 10) = 255;
  const cv::Mat out = cut_out(scene.rgb, mask);
  ASSERT_EQ(out.size(), scene.rgb.size());
  EXPECT_EQ(out.at<cv::Vec4b>(10, 10)[3], 0);
  EXPECT_EQ(out.at<cv::Vec4b>(75, 190)[3], 255);
  EXPECT_EQ(out.at<cv::Vec4b>(75, 10)[3], 0);
  cv::Mat alpha;
  cv::extractChannel(out, alpha, 3);
  EXPECT_GT(cv::countNonZero((alpha > 0) & (alpha < 255)), 0) << "no soft edge";
}

TEST(Matting, SureForegroundLostOnTheWorkingCopyIsNoSolve) {
  // A 2 x 2 sure core in a large frame: shrinking to a tenth of the pixels
  // blends it into the band, so there is no foreground to solve against.
  cv::Mat rgb(200, 200, CV_8UC3, cv::Scalar(20, 20, 20));
  cv::Mat trimap(200, 200, CV_8U, cv::Scalar(kTrimapBackground));
  cv::rectangle(trimap, cv::Rect(90, 90, 20, 20), kTrimapUnknown, -1);
  cv::rectangle(trimap, cv::Rect(99, 99, 2, 2), kTrimapForeground, -1);
  MattingSettings small_copy;
  small_copy.max_working_pixels = 200 * 200 / 10;
  EXPECT_TRUE(estimate_alpha(rgb, trimap, small_copy).empty());
  EXPECT_FALSE(estimate_alpha(rgb, trimap).empty());
}

TEST(Matting, ObjectsThinnerThanTheErosionKeepTheirMask) {
  cv::Mat rgb(80, 80, CV_8UC3, cv::Scalar(20, 20, 20));
  cv::Mat mask(80, 80, CV_8U, cv::Scalar(0));
  cv::rectangle(rgb, cv::Rect(37, 0, 6, 80), cv::Scalar(250, 250, 250), -1);
  cv::rectangle(mask, cv::Rect(37, 0, 6, 80), 255, -1);
  const cv::Mat out = cut_out(rgb, mask);
  EXPECT_EQ(out.at<cv::Vec4b>(40, 40)[3], 255);
  EXPECT_EQ(out.at<cv::Vec4b>(40, 10)[3], 0);
}

}  // namespace
}  // namespace bexlo::background
