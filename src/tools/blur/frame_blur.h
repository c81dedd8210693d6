#pragma once
// One frame of the blurring tool: faces from the pose model's head
// keypoints, close-up faces from the frontal face cascade, and licence
// plates from the plate cascade inside vehicle boxes, each blurred in place
// in that order, so later stages see the earlier blurs.
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/blur/yolo.h"

namespace bexlo::tools::blur {

// COCO classes searched for plates: car, motorcycle, bus and truck.
inline const std::vector<int> kVehicleClasses = {2, 3, 5, 7};

// The face box of one person from keypoints 0 to 4 (nose, eyes, ears), as
// left, top, width and height: none with fewer than two found points.
std::optional<cv::Rect> pose_face_box(const std::array<Keypoint, kKeypoints>& keypoints);
// A cascade face widened by 15 % of its size on every side.
cv::Rect widened_face_box(const cv::Rect& face);
// The plate candidates of one vehicle region whose width / height lies
// strictly between 1.5 and 6.0, moved into frame coordinates.
std::vector<cv::Rect> accepted_plates(const std::vector<cv::Rect>& candidates, cv::Point vehicle_origin);
// A vehicle box cut to whole pixels and clipped to the frame; none when empty.
std::optional<cv::Rect> vehicle_region(const cv::Rect2d& box, cv::Size frame);

struct DetectorFiles {
  std::filesystem::path pose_model;     // yolov8n-pose.onnx
  std::filesystem::path detect_model;   // yolov8n.onnx
  std::filesystem::path face_cascade;   // haarcascade_frontalface_default.xml
  std::filesystem::path plate_cascade;  // haarcascade_russian_plate_number.xml
};

// What one frame's stages found, for the log and for tests.
struct FrameReport {
  std::vector<cv::Rect> pose_faces;
  std::vector<cv::Rect> cascade_faces;
  std::vector<cv::Rect> vehicles;
  std::vector<cv::Rect> plates;
};

class FrameBlurrer {
 public:
  // Loads every model once. A model or cascade that fails to load is logged
  // and its stage is skipped for the blurrer's life; the others still run.
  explicit FrameBlurrer(const DetectorFiles& files);
  ~FrameBlurrer();

  bool has_pose_model() const;
  bool has_detect_model() const;
  bool has_face_cascade() const;
  bool has_plate_cascade() const;

  // Blurs one 8-bit RGB frame in place.
  void process_frame(cv::Mat& rgb, FrameReport* report = nullptr);

  // This blurrer and count - 1 more loaded from the same files with the same
  // stages, for frames detected on several threads at once (a detector set
  // serves one thread at a time). Made on first use and kept.
  std::vector<FrameBlurrer*> team(int count);

 private:
  // Loads only the stages `like` has, when given.
  FrameBlurrer(const DetectorFiles& files, const FrameBlurrer* like);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::blur
