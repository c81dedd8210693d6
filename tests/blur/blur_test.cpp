// The blurring tool itself: the feathered blur arithmetic, the face, plate and
// vehicle boxes, the file kinds, and the detectors through the generated
// ONNX graphs whose candidate boxes are known.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"
#include "tools/blur/blur_task.h"
#include "tools/blur/feathered_blur.h"
#include "tools/blur/frame_blur.h"
#include "tools/blur/yolo.h"

namespace bexlo::tools::blur {
namespace {

namespace fs = std::filesystem;

cv::Mat checkerboard(cv::Size size, int square = 3) {
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x)
      image.at<cv::Vec3b>(y, x) = ((x / square + y / square) % 2) ? cv::Vec3b(250, 200, 30) : cv::Vec3b(10, 40, 220);
  return image;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) { return cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0; }

struct PlanCase {
  const char* name;
  cv::Size image;
  cv::Rect box;  // left, top, width, height as given
  std::optional<BlurPlan> plan;
};

TEST(FeatheredBlur, ClipsAndSizesItsKernels) {
  const PlanCase cases[] = {
      {"4 x 100 is too narrow", {300, 300}, {10, 10, 4, 100}, std::nullopt},
      {"100 x 60 blurs with 31, feathers with 15", {300, 300}, {10, 10, 100, 60}, BlurPlan{{10, 10, 100, 60}, 31, 15}},
      {"20 x 20 keeps the smallest kernels", {300, 300}, {10, 10, 20, 20}, BlurPlan{{10, 10, 20, 20}, 15, 11}},
      {"clipped at the top left", {300, 300}, {-10, -5, 30, 30}, BlurPlan{{0, 0, 20, 25}, 15, 11}},
      {"clipped at the bottom right", {100, 80}, {50, 40, 200, 200}, BlurPlan{{50, 40, 50, 40}, 21, 11}},
      {"4 pixels left after clipping", {100, 100}, {96, 10, 50, 50}, std::nullopt},
      {"wholly outside", {100, 100}, {150, 150, 40, 40}, std::nullopt},
      {"a large box", {1000, 1000}, {0, 0, 400, 300}, BlurPlan{{0, 0, 400, 300}, 151, 75}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_feathered_blur(c.image, c.box.x, c.box.y, c.box.width, c.box.height);
    ASSERT_EQ(plan.has_value(), c.plan.has_value()) << c.name;
    if (!plan) continue;
    EXPECT_EQ(plan->region, c.plan->region) << c.name;
    EXPECT_EQ(plan->blur_kernel, c.plan->blur_kernel) << c.name;
    EXPECT_EQ(plan->feather_kernel, c.plan->feather_kernel) << c.name;
  }
}

TEST(FeatheredBlur, BlursTheEllipseAndLeavesTheRestAlone) {
  const cv::Mat original = checkerboard({200, 160});
  cv::Mat image = original.clone();
  apply_feathered_blur(image, 50, 40, 100, 60);
  const cv::Rect region(50, 40, 100, 60);
  cv::Mat outside_before = original.clone(), outside_after = image.clone();
  outside_before(region).setTo(cv::Scalar::all(0));
  outside_after(region).setTo(cv::Scalar::all(0));
  EXPECT_TRUE(same_pixels(outside_before, outside_after)) << "pixels outside the box changed";
  // The corners of the box lie outside the feathered ellipse.
  for (const cv::Point corner : {cv::Point(50, 40), cv::Point(149, 40), cv::Point(50, 99), cv::Point(149, 99)})
    EXPECT_EQ(image.at<cv::Vec3b>(corner), original.at<cv::Vec3b>(corner)) << corner;
  // Its middle is the fully blurred checkerboard: close to the mean colour.
  const cv::Vec3b middle = image.at<cv::Vec3b>(70, 100);
  EXPECT_NEAR(middle[0], 130, 12);
  EXPECT_NEAR(middle[1], 120, 12);
  EXPECT_NEAR(middle[2], 125, 12);

  cv::Mat narrow = original.clone();
  apply_feathered_blur(narrow, 10, 10, 4, 100);
  EXPECT_TRUE(same_pixels(narrow, original)) << "a box under 5 pixels wide is left as it is";
}

std::array<Keypoint, kKeypoints> keypoints(std::initializer_list<std::pair<int, cv::Point2d>> found) {
  std::array<Keypoint, kKeypoints> points{};
  for (const auto& [index, at] : found) points[index] = {at.x, at.y, 0.9f};
  return points;
}

TEST(FaceBoxes, FromHeadKeypointsAndCascadeFaces) {
  // Two points 10 pixels apart and level: p = 1.5 x 20, the box 70 across and
  // 75 down, 45 above the points and 30 below.
  EXPECT_EQ(pose_face_box(keypoints({{0, {600, 200}}, {1, {610, 200}}})), cv::Rect(570, 155, 70, 75));
  // A wide face: p = 1.5 x 40.
  EXPECT_EQ(pose_face_box(keypoints({{3, {100, 100}}, {4, {140, 110}}})), cv::Rect(40, 10, 160, 160));
  EXPECT_EQ(pose_face_box(keypoints({{0, {600, 200}}})), std::nullopt) << "one point is not enough";
  EXPECT_EQ(pose_face_box(keypoints({{5, {600, 200}}, {6, {650, 200}}})), std::nullopt) << "shoulders are no face";
  EXPECT_EQ(pose_face_box(keypoints({{0, {0, 200}}, {1, {610, 200}}})), std::nullopt) << "x = 0 means not found";
  // Fractions are cut toward zero.
  EXPECT_EQ(pose_face_box(keypoints({{0, {10.7, 50.2}}, {2, {20.7, 50.2}}})), cv::Rect(-19, 5, 70, 75));

  EXPECT_EQ(widened_face_box({100, 100, 40, 40}), cv::Rect(94, 94, 52, 52));
  EXPECT_EQ(widened_face_box({10, 20, 25, 33}), cv::Rect(7, 16, 31, 41));
}

TEST(PlateBoxes, OnlyPlateShapesInsideTheVehicle) {
  const std::vector<cv::Rect> candidates = {{5, 6, 60, 20}, {0, 0, 30, 20}, {1, 1, 120, 20}, {2, 2, 40, 20}};
  const auto plates = accepted_plates(candidates, {100, 200});
  EXPECT_EQ(plates, (std::vector<cv::Rect>{{105, 206, 60, 20}, {102, 202, 40, 20}}))
      << "ratio 3 and 2 pass; 1.5 and 6.0 are outside";

  EXPECT_EQ(vehicle_region({10.9, 20.2, 100.5, 50.9}, {1000, 1000}), cv::Rect(10, 20, 101, 51));
  EXPECT_EQ(vehicle_region({-20, 700, 100, 80}, {640, 720}), cv::Rect(0, 700, 80, 20));
  EXPECT_EQ(vehicle_region({700, 10, 50, 50}, {640, 720}), std::nullopt);
}

TEST(InputKinds, ByTheLastExtensionInAnyCase) {
  const std::pair<const char*, InputKind> cases[] = {
      {"/in/a.jpg", InputKind::Image},        {"/in/a.JPEG", InputKind::Image},
      {"/in/a.PNG", InputKind::Image},        {"/in/a.mp4", InputKind::Video},
      {"/in/a.MoV", InputKind::Video},        {"/in/a.AVI", InputKind::Video},
      {"/in/a.tar.mp4", InputKind::Video},    {"/in/a.mp4.webp", InputKind::Unsupported},
      {"/in/a.webp", InputKind::Unsupported}, {"/in/noextension", InputKind::Unsupported},
      {"/in/a.gif", InputKind::Unsupported},  {"/in/a.", InputKind::Unsupported},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(input_kind(path), kind) << path;
}

TEST(Letterbox, FitsTheImageIntoTheSquareWithGreyBorders) {
  const Letterbox wide = Letterbox::fit({1280, 720});
  EXPECT_DOUBLE_EQ(wide.gain, 0.5);
  EXPECT_EQ(wide.pad_left, 0);
  EXPECT_EQ(wide.pad_top, 140);
  const Letterbox tall = Letterbox::fit({480, 640});
  EXPECT_DOUBLE_EQ(tall.gain, 1.0);
  EXPECT_EQ(tall.pad_left, 80);
  EXPECT_EQ(tall.pad_top, 0);
  const Letterbox odd = Letterbox::fit({641, 301});  // 640 x 301 after resizing: 339 rows of border
  EXPECT_EQ(odd.pad_top, 169);
  EXPECT_EQ(wide.to_image(320, 140), cv::Point2d(640, 0));
  EXPECT_EQ(wide.to_image(700, 600), cv::Point2d(1280, 720)) << "clipped to the image";

  const cv::Mat square = letterbox_image(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3)), wide);
  ASSERT_EQ(square.size(), cv::Size(640, 640));
  EXPECT_EQ(square.at<cv::Vec3b>(139, 300), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(square.at<cv::Vec3b>(140, 300), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(square.at<cv::Vec3b>(499, 639), cv::Vec3b(1, 2, 3));
  EXPECT_EQ(square.at<cv::Vec3b>(500, 0), cv::Vec3b(114, 114, 114));
  const cv::Mat blob = network_input(square, Letterbox::fit({640, 640}));
  ASSERT_EQ(blob.dims, 4);
  EXPECT_EQ(blob.size[1], 3);
  EXPECT_FLOAT_EQ(blob.ptr<float>()[0], 114.0f / 255.0f);
  EXPECT_FLOAT_EQ(blob.ptr<float>()[640 * 640 * 2 + 640 * 200], 3.0f / 255.0f) << "third plane is blue";
}

TEST(YoloFixtures, PoseHeadDecodesSuppressesAndMapsBack) {
  YoloModel pose(BEXLO_YOLO_POSE_FIXTURE, YoloModel::Head::Pose);
  const auto people = pose.detect(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90)));
  ASSERT_EQ(people.size(), 3u) << "the shifted copy is suppressed, the unsure one dropped";
  EXPECT_FLOAT_EQ(people[0].score, 0.9f);
  EXPECT_FLOAT_EQ(people[1].score, 0.7f);
  EXPECT_FLOAT_EQ(people[2].score, 0.6f);
  EXPECT_NEAR(people[0].box.x, 440, 1e-3);
  EXPECT_NEAR(people[0].box.y, 60, 1e-3);
  EXPECT_NEAR(people[0].box.width, 400, 1e-3);
  EXPECT_NEAR(people[0].box.height, 600, 1e-3);
  EXPECT_NEAR(people[0].keypoints[0].x, 600, 1e-3);
  EXPECT_NEAR(people[0].keypoints[0].y, 200, 1e-3);
  EXPECT_NEAR(people[0].keypoints[1].x, 610, 1e-3);
  EXPECT_EQ(people[0].keypoints[2].x, 0) << "an unsure keypoint reads as not found";
  EXPECT_EQ(people[0].keypoints[2].y, 0);
  EXPECT_EQ(pose_face_box(people[0].keypoints), cv::Rect(570, 155, 70, 75));
  EXPECT_EQ(pose_face_box(people[1].keypoints), std::nullopt) << "seen from behind";
  EXPECT_EQ(pose_face_box(people[2].keypoints), std::nullopt) << "one head keypoint";
}

TEST(YoloFixtures, DetectionHeadIsClassAwareAndFiltersVehicles) {
  YoloModel detector(BEXLO_YOLO_DETECT_FIXTURE, YoloModel::Head::Detect);
  const cv::Mat frame(720, 1280, CV_8UC3, cv::Scalar(90, 90, 90));
  const auto vehicles = detector.detect(frame, kVehicleClasses);
  ASSERT_EQ(vehicles.size(), 3u);
  EXPECT_EQ(vehicles[0].class_id, 2);
  EXPECT_EQ(vehicles[1].class_id, 7) << "a truck on the car: another class, not suppressed";
  EXPECT_EQ(vehicles[2].class_id, 5);
  EXPECT_EQ(vehicles[0].box, cv::Rect2d(800, 440, 320, 160));
  EXPECT_EQ(vehicles[2].box, cv::Rect2d(160, 690, 80, 30)) << "clipped at the bottom of the frame";

  const auto everything = detector.detect(frame);
  ASSERT_EQ(everything.size(), 4u);
  EXPECT_EQ(everything[0].class_id, 0) << "the person, whose second best class was car";
}

struct Fixtures {
  testkit::TempDir dir{"bexlo-blur-models"};
  DetectorFiles files() const {
    const fs::path cascades = "/usr/share/opencv4/haarcascades";
    return {BEXLO_YOLO_POSE_FIXTURE, BEXLO_YOLO_DETECT_FIXTURE, cascades / "haarcascade_frontalface_default.xml",
            cascades / "haarcascade_russian_plate_number.xml"};
  }
};

TEST(FrameBlurrer, RunsItsStagesAndSkipsOnlyTheOneWhoseModelFailed) {
  Fixtures fixtures;
  const cv::Mat original = checkerboard({1280, 720});
  const std::vector<cv::Rect> vehicles = {{800, 440, 320, 160}, {800, 440, 320, 160}, {160, 690, 80, 30}};

  FrameBlurrer all(fixtures.files());
  EXPECT_TRUE(all.has_pose_model() && all.has_detect_model() && all.has_face_cascade() && all.has_plate_cascade());
  cv::Mat frame = original.clone();
  FrameReport report;
  all.process_frame(frame, &report);
  EXPECT_EQ(report.pose_faces, (std::vector<cv::Rect>{{570, 155, 70, 75}}));
  EXPECT_EQ(report.vehicles, vehicles);
  EXPECT_NE(frame.at<cv::Vec3b>(192, 605), original.at<cv::Vec3b>(192, 605)) << "the face is blurred";
  EXPECT_EQ(frame.at<cv::Vec3b>(400, 100), original.at<cv::Vec3b>(400, 100));

  DetectorFiles no_pose = fixtures.files();
  no_pose.pose_model = fixtures.dir / "missing.onnx";
  FrameBlurrer without_pose(no_pose);
  EXPECT_FALSE(without_pose.has_pose_model());
  frame = original.clone();
  report = {};
  without_pose.process_frame(frame, &report);
  EXPECT_TRUE(report.pose_faces.empty());
  EXPECT_EQ(report.vehicles, vehicles) << "the plate stage still runs";
  EXPECT_EQ(frame.at<cv::Vec3b>(192, 605), original.at<cv::Vec3b>(192, 605));

  DetectorFiles broken = fixtures.files();
  broken.detect_model = fixtures.dir / "yolov8n.onnx";
  testkit::write_file(broken.detect_model, "not a model");
  FrameBlurrer without_detection(broken);
  EXPECT_FALSE(without_detection.has_detect_model());
  EXPECT_TRUE(without_detection.has_pose_model());
  report = {};
  frame = original.clone();
  without_detection.process_frame(frame, &report);
  EXPECT_EQ(report.pose_faces.size(), 1u) << "the pose stage still runs";
  EXPECT_TRUE(report.vehicles.empty());
}

TEST(BlurImages, ATruncatedFileIsRefusedWithTheOneMessageForIt) {
  Fixtures fixtures;
  FrameBlurrer blurrer(fixtures.files());
  testkit::TempDir dir("bexlo-blur-cut");
  const TaskPlaces places{dir / "inputs", dir / "outputs"};
  fs::create_directories(places.inputs_dir);
  for (const std::string ext : {".jpg", ".png"}) {
    SCOPED_TRACE(ext);
    std::vector<unsigned char> whole;
    ASSERT_TRUE(cv::imencode(ext, checkerboard({320, 240}), whole));
    const std::string bytes(whole.begin(), whole.end());
    const fs::path cut = places.inputs_dir / ("cut" + ext);
    testkit::write_file(cut, bytes.substr(0, bytes.size() / 2));
    // OpenCV alone would blur the first half and a grey rest.
    EXPECT_EQ(blur_file(blurrer, cut, places), (Json{{"error", image::kIncompleteImage}}));
  }
  EXPECT_FALSE(fs::exists(places.outputs_dir) && !fs::is_empty(places.outputs_dir));
}

}  // namespace
}  // namespace bexlo::tools::blur
