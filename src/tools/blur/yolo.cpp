#include "tools/blur/yolo.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>

namespace bexlo::tools::blur {
namespace {

// Boxes of different classes are moved this far apart before suppression,
// so that only boxes of one class suppress each other.
constexpr double kClassOffset = 7680;
constexpr int kPoseChannels = 4 + 1 + kKeypoints * 3;

// Python's round(): halves go to the even neighbour, as the detector's own
// letterbox arithmetic rounds.
int round_even(double value) { return static_cast<int>(std::nearbyint(value)); }

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double overlap = (a & b).area();
  const double together = a.area() + b.area() - overlap;
  return together > 0 ? overlap / together : 0;
}

struct Candidate {
  cv::Rect2d box;  // network coordinates, x1 y1 x2 y2 as a rectangle
  float score;
  int class_id;
  int anchor;
};

std::vector<Candidate> suppress(std::vector<Candidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> kept;
  std::vector<cv::Rect2d> kept_shifted;
  for (const auto& candidate : candidates) {
    if (static_cast<int>(kept.size()) == kMaxDetections) break;
    cv::Rect2d shifted = candidate.box;
    shifted.x += candidate.class_id * kClassOffset;
    shifted.y += candidate.class_id * kClassOffset;
    const bool overlaps = std::any_of(kept_shifted.begin(), kept_shifted.end(),
                                      [&](const cv::Rect2d& other) { return iou(shifted, other) > kOverlap; });
    if (overlaps) continue;
    kept.push_back(candidate);
    kept_shifted.push_back(shifted);
  }
  return kept;
}

// The output as channels x anchors floats.
cv::Mat head_matrix(const cv::Mat& output, int min_channels) {
  if (output.type() != CV_32F || output.dims != 3 || output.size[0] != 1 || output.size[1] < min_channels)
    throw std::runtime_error("the detector gave an output of an unexpected shape");
  return cv::Mat(output.size[1], output.size[2], CV_32F, const_cast<float*>(output.ptr<float>()));
}

std::vector<Candidate> candidates_of(const cv::Mat& head, int first_class, int class_count,
                                     const std::vector<int>& classes) {
  std::vector<Candidate> candidates;
  const int anchors = head.cols;
  for (int a = 0; a < anchors; ++a) {
    int best = 0;
    float best_score = head.at<float>(first_class, a);
    for (int c = 1; c < class_count; ++c) {
      const float score = head.at<float>(first_class + c, a);
      if (score > best_score) {
        best_score = score;
        best = c;
      }
    }
    if (!(best_score > kConfidence)) continue;
    if (!classes.empty() && std::find(classes.begin(), classes.end(), best) == classes.end()) continue;
    const double cx = head.at<float>(0, a), cy = head.at<float>(1, a);
    const double w = head.at<float>(2, a), h = head.at<float>(3, a);
    candidates.push_back({cv::Rect2d(cx - w / 2, cy - h / 2, w, h), best_score, best, a});
  }
  return candidates;
}

cv::Rect2d box_to_image(const cv::Rect2d& box, const Letterbox& letterbox) {
  const cv::Point2d top_left = letterbox.to_image(box.x, box.y);
  const cv::Point2d bottom_right = letterbox.to_image(box.x + box.width, box.y + box.height);
  return cv::Rect2d(top_left, bottom_right);
}

}  // namespace

Letterbox Letterbox::fit(cv::Size image) {
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("an empty image cannot be detected on");
  Letterbox box;
  box.image = image;
  box.gain = std::min(static_cast<double>(kInputSide) / image.height, static_cast<double>(kInputSide) / image.width);
  const int width = round_even(image.width * box.gain);
  const int height = round_even(image.height * box.gain);
  box.pad_left = round_even((kInputSide - width) / 2.0 - 0.1);
  box.pad_top = round_even((kInputSide - height) / 2.0 - 0.1);
  return box;
}

cv::Point2d Letterbox::to_image(double x, double y) const {
  return {std::clamp((x - pad_left) / gain, 0.0, static_cast<double>(image.width)),
          std::clamp((y - pad_top) / gain, 0.0, static_cast<double>(image.height))};
}

cv::Mat letterbox_image(const cv::Mat& rgb, const Letterbox& box) {
  const int width = round_even(rgb.cols * box.gain);
  const int height = round_even(rgb.rows * box.gain);
  cv::Mat resized = rgb;
  if (width != rgb.cols || height != rgb.rows)
    cv::resize(rgb, resized, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  const int pad_x = kInputSide - width;
  const int pad_y = kInputSide - height;
  const int left = box.pad_left, top = box.pad_top;
  cv::Mat square;
  cv::copyMakeBorder(resized, square, top, pad_y - top, left, pad_x - left, cv::BORDER_CONSTANT,
                     cv::Scalar(114, 114, 114));
  return square;
}

cv::Mat network_input(const cv::Mat& rgb, const Letterbox& box) {
  return cv::dnn::blobFromImage(letterbox_image(rgb, box), 1.0 / 255.0, cv::Size(), cv::Scalar(), false, false, CV_32F);
}

std::vector<Detection> decode_detections(const cv::Mat& output, const Letterbox& box, const std::vector<int>& classes) {
  const cv::Mat head = head_matrix(output, 5);
  std::vector<Detection> detections;
  for (const auto& kept : suppress(candidates_of(head, 4, head.rows - 4, classes))) {
    Detection detection;
    detection.box = box_to_image(kept.box, box);
    detection.score = kept.score;
    detection.class_id = kept.class_id;
    detections.push_back(detection);
  }
  return detections;
}

std::vector<Detection> decode_poses(const cv::Mat& output, const Letterbox& box) {
  const cv::Mat head = head_matrix(output, kPoseChannels);
  std::vector<Detection> detections;
  for (const auto& kept : suppress(candidates_of(head, 4, 1, {}))) {
    Detection detection;
    detection.box = box_to_image(kept.box, box);
    detection.score = kept.score;
    for (int k = 0; k < kKeypoints; ++k) {
      Keypoint& point = detection.keypoints[k];
      const cv::Point2d at =
          box.to_image(head.at<float>(5 + 3 * k, kept.anchor), head.at<float>(6 + 3 * k, kept.anchor));
      point.confidence = head.at<float>(7 + 3 * k, kept.anchor);
      if (point.confidence >= kKeypointVisible) {
        point.x = at.x;
        point.y = at.y;
      }
    }
    detections.push_back(detection);
  }
  return detections;
}

struct YoloModel::Impl {
  cv::dnn::Net net;
  Head head;
};

YoloModel::YoloModel(const std::filesystem::path& model, Head head) : impl_(std::make_unique<Impl>()) {
  impl_->head = head;
  if (!std::filesystem::is_regular_file(model)) throw std::runtime_error("no model file at " + model.string());
  try {
    impl_->net = cv::dnn::readNetFromONNX(model.string());
  } catch (const cv::Exception& e) {
    throw std::runtime_error("cannot read " + model.string() + ": " + e.what());
  }
  if (impl_->net.empty()) throw std::runtime_error("cannot read " + model.string());
  impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

YoloModel::~YoloModel() = default;

std::vector<Detection> YoloModel::detect(const cv::Mat& rgb, const std::vector<int>& classes) {
  const Letterbox box = Letterbox::fit(rgb.size());
  cv::Mat output;
  try {
    impl_->net.setInput(network_input(rgb, box));
    output = impl_->net.forward();
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("the detector failed: ") + e.what());
  }
  return impl_->head == Head::Pose ? decode_poses(output, box) : decode_detections(output, box, classes);
}

}  // namespace bexlo::tools::blur
