#include "tools/blur/frame_blur.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "core/log.h"
#include "tools/blur/feathered_blur.h"

namespace bexlo::tools::blur {
namespace {

constexpr int kHeadKeypoints = 5;  // nose, eyes and ears
constexpr double kSmallestFaceSpan = 20;

// Loads a detector for the blurrer's life, or logs why it cannot.
std::unique_ptr<YoloModel> load_yolo(const std::filesystem::path& file, YoloModel::Head head, const char* message) {
  try {
    auto model = std::make_unique<YoloModel>(file, head);
    // One run on a blank frame proves the graph's output fits its head
    // before any task depends on it.
    model->detect(cv::Mat(kInputSide, kInputSide, CV_8UC3, cv::Scalar(0, 0, 0)));
    return model;
  } catch (const std::exception& e) {
    log::error("{}: {}", message, e.what());
    return nullptr;
  }
}

std::optional<cv::CascadeClassifier> load_cascade(const std::filesystem::path& file, const char* what) {
  cv::CascadeClassifier cascade;
  try {
    if (cascade.load(file.string()) && !cascade.empty()) return cascade;
  } catch (const cv::Exception& e) {
    log::error("Error loading the {} {}: {}", what, file.string(), e.what());
    return std::nullopt;
  }
  log::error("Error loading the {} {}: not a cascade file", what, file.string());
  return std::nullopt;
}

}  // namespace

std::optional<cv::Rect> pose_face_box(const std::array<Keypoint, kKeypoints>& keypoints) {
  std::vector<cv::Point2d> found;
  for (int k = 0; k < kHeadKeypoints; ++k) {
    if (keypoints[k].x > 0 && keypoints[k].y > 0) found.emplace_back(keypoints[k].x, keypoints[k].y);
  }
  if (found.size() < 2) return std::nullopt;
  double x_min = found[0].x, x_max = found[0].x, y_min = found[0].y, y_max = found[0].y;
  for (const auto& point : found) {
    x_min = std::min(x_min, point.x);
    x_max = std::max(x_max, point.x);
    y_min = std::min(y_min, point.y);
    y_max = std::max(y_max, point.y);
  }
  const double w = x_max - x_min;
  const double h = y_max - y_min;
  const double p = 1.5 * std::max({w, h, kSmallestFaceSpan});
  // Reaches further above the points (forehead and hair) than below.
  return cv::Rect(static_cast<int>(std::trunc(x_min - p)), static_cast<int>(std::trunc(y_min - 1.5 * p)),
                  static_cast<int>(std::trunc(w + 2 * p)), static_cast<int>(std::trunc(h + 2.5 * p)));
}

cv::Rect widened_face_box(const cv::Rect& face) {
  const int px = static_cast<int>(face.width * 0.15);
  const int py = static_cast<int>(face.height * 0.15);
  return cv::Rect(face.x - px, face.y - py, face.width + 2 * px, face.height + 2 * py);
}

std::vector<cv::Rect> accepted_plates(const std::vector<cv::Rect>& candidates, cv::Point vehicle_origin) {
  std::vector<cv::Rect> plates;
  for (const auto& candidate : candidates) {
    if (candidate.height <= 0) continue;
    const double ratio = static_cast<double>(candidate.width) / candidate.height;
    if (ratio > 1.5 && ratio < 6.0) plates.push_back(candidate + vehicle_origin);
  }
  return plates;
}

std::optional<cv::Rect> vehicle_region(const cv::Rect2d& box, cv::Size frame) {
  const int x1 = std::clamp(static_cast<int>(box.x), 0, frame.width);
  const int y1 = std::clamp(static_cast<int>(box.y), 0, frame.height);
  const int x2 = std::clamp(static_cast<int>(box.x + box.width), 0, frame.width);
  const int y2 = std::clamp(static_cast<int>(box.y + box.height), 0, frame.height);
  if (x2 <= x1 || y2 <= y1) return std::nullopt;
  return cv::Rect(x1, y1, x2 - x1, y2 - y1);
}

struct FrameBlurrer::Impl {
  DetectorFiles files;
  std::vector<std::unique_ptr<FrameBlurrer>> siblings;
  std::unique_ptr<YoloModel> pose;
  std::unique_ptr<YoloModel> detect;
  std::optional<cv::CascadeClassifier> faces;
  std::optional<cv::CascadeClassifier> plates;
};

FrameBlurrer::FrameBlurrer(const DetectorFiles& files) : FrameBlurrer(files, nullptr) {}

FrameBlurrer::FrameBlurrer(const DetectorFiles& files, const FrameBlurrer* like) : impl_(std::make_unique<Impl>()) {
  impl_->files = files;
  if (!like || like->has_pose_model())
    impl_->pose = load_yolo(files.pose_model, YoloModel::Head::Pose, "Error loading YOLO pose model");
  if (!like || like->has_detect_model())
    impl_->detect = load_yolo(files.detect_model, YoloModel::Head::Detect, "Error loading YOLO obj model");
  if (!like || like->has_face_cascade()) impl_->faces = load_cascade(files.face_cascade, "face cascade");
  if (!like || like->has_plate_cascade()) impl_->plates = load_cascade(files.plate_cascade, "plate cascade");
}

FrameBlurrer::~FrameBlurrer() = default;

bool FrameBlurrer::has_pose_model() const { return impl_->pose != nullptr; }
bool FrameBlurrer::has_detect_model() const { return impl_->detect != nullptr; }
bool FrameBlurrer::has_face_cascade() const { return impl_->faces.has_value(); }
bool FrameBlurrer::has_plate_cascade() const { return impl_->plates.has_value(); }

std::vector<FrameBlurrer*> FrameBlurrer::team(int count) {
  while (static_cast<int>(impl_->siblings.size()) + 1 < count) {
    std::unique_ptr<FrameBlurrer> sibling(new FrameBlurrer(impl_->files, this));
    // Every frame of a video gets the same stages: a file that no longer
    // loads costs a thread, never a stage on some frames.
    const bool same = sibling->has_pose_model() == has_pose_model() &&
                      sibling->has_detect_model() == has_detect_model() &&
                      sibling->has_face_cascade() == has_face_cascade() &&
                      sibling->has_plate_cascade() == has_plate_cascade();
    if (!same) break;
    impl_->siblings.push_back(std::move(sibling));
  }
  std::vector<FrameBlurrer*> members{this};
  for (int i = 0; i + 1 < count && i < static_cast<int>(impl_->siblings.size()); ++i)
    members.push_back(impl_->siblings[i].get());
  return members;
}

void FrameBlurrer::process_frame(cv::Mat& rgb, FrameReport* report) {
  FrameReport local;
  FrameReport& found = report ? *report : local;

  if (impl_->pose) {
    for (const auto& person : impl_->pose->detect(rgb)) {
      if (auto box = pose_face_box(person.keypoints)) {
        apply_feathered_blur(rgb, box->x, box->y, box->width, box->height);
        found.pose_faces.push_back(*box);
      }
    }
  }

  // After the pose blurs, so both cascades see them.
  cv::Mat grey;
  cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);

  if (impl_->faces) {
    std::vector<cv::Rect> faces;
    impl_->faces->detectMultiScale(grey, faces, 1.1, 4, 0, cv::Size(25, 25));
    for (const auto& face : faces) {
      const cv::Rect box = widened_face_box(face);
      apply_feathered_blur(rgb, box.x, box.y, box.width, box.height);
      found.cascade_faces.push_back(box);
    }
  }

  if (impl_->detect && impl_->plates) {
    for (const auto& vehicle : impl_->detect->detect(rgb, kVehicleClasses)) {
      const auto region = vehicle_region(vehicle.box, rgb.size());
      if (!region) continue;
      found.vehicles.push_back(*region);
      std::vector<cv::Rect> candidates;
      impl_->plates->detectMultiScale(grey(*region), candidates, 1.05, 3, 0, cv::Size(20, 10));
      for (const auto& plate : accepted_plates(candidates, region->tl())) {
        apply_feathered_blur(rgb, plate.x, plate.y, plate.width, plate.height);
        found.plates.push_back(plate);
      }
    }
  }
}

}  // namespace bexlo::tools::blur
