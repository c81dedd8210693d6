#pragma once
// The YOLOv8 detectors of the blurring tool, run with OpenCV DNN from their
// standard ONNX exports: a pose model (one class, person, with 17 COCO
// keypoints) and an object detection model (80 COCO classes). Pre- and
// post-processing follow the detector's own prediction defaults: a 640 x 640
// letterboxed input, confidence 0.25, overlap 0.7, at most 300 detections.
#include <array>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace bexlo::tools::blur {

inline constexpr int kInputSide = 640;
inline constexpr float kConfidence = 0.25f;
inline constexpr float kOverlap = 0.7f;
inline constexpr int kMaxDetections = 300;
inline constexpr int kKeypoints = 17;
// A keypoint less sure than this counts as not found: its coordinates read 0.
inline constexpr float kKeypointVisible = 0.5f;

// How an image of one size sits in the square network input.
struct Letterbox {
  double gain = 1;  // network pixels per image pixel
  int pad_left = 0;
  int pad_top = 0;
  cv::Size image;  // the original image size

  static Letterbox fit(cv::Size image);
  // A point of the network input in image coordinates, clipped to the image.
  cv::Point2d to_image(double x, double y) const;
};

// The image resized into the square with the detector's grey (114) borders.
cv::Mat letterbox_image(const cv::Mat& rgb, const Letterbox& box);
// 1 x 3 x 640 x 640 float blob, values / 255, RGB planes.
cv::Mat network_input(const cv::Mat& rgb, const Letterbox& box);

struct Keypoint {
  double x = 0, y = 0;  // 0, 0 when not found
  float confidence = 0;
};

struct Detection {
  cv::Rect2d box;  // image coordinates, clipped to the image
  float score = 0;
  int class_id = 0;
  std::array<Keypoint, kKeypoints> keypoints{};  // pose model only
};

// Decoding of a raw head output [1, 4 + classes (+ 51 for pose), anchors]:
// candidates over the confidence, best class per anchor, the `classes` filter
// (empty: all), class-aware suppression, at most 300, best first; boxes and
// keypoints mapped back through the letterbox.
std::vector<Detection> decode_detections(const cv::Mat& output, const Letterbox& box,
                                         const std::vector<int>& classes = {});
std::vector<Detection> decode_poses(const cv::Mat& output, const Letterbox& box);

class YoloModel {
 public:
  enum class Head { Pose, Detect };
  // Loads the ONNX file; throws std::runtime_error with OpenCV's reason.
  YoloModel(const std::filesystem::path& model, Head head);
  ~YoloModel();

  // Runs the network on one RGB image; `classes` filters the detection head.
  std::vector<Detection> detect(const cv::Mat& rgb, const std::vector<int>& classes = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::blur
