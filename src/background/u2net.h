#pragma once
// The U^2-Net salient-object network behind background removal, run with
// OpenCV DNN from the published ONNX file. Images are 8-bit interleaved RGB.
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

namespace bexlo::background {

inline constexpr int kU2NetSide = 320;

// The network's input: the image resized to 320 x 320, divided by its
// largest channel value, then normalised with the ImageNet mean and standard
// deviation; a 1 x 3 x 320 x 320 float blob in RGB plane order.
cv::Mat u2net_input(const cv::Mat& rgb);

// An output map (1 x 1 x H x W or H x W, float) stretched to 0..255 between
// its own minimum and maximum and resized to `size`: the 8-bit mask. A flat
// map carries no information and gives an empty (all background) mask.
cv::Mat mask_from_map(const cv::Mat& map, cv::Size size);

// The names of an ONNX model's graph outputs, in their declared order, read
// from the file's protobuf framing without loading the weights. Throws
// std::runtime_error naming the file when it is not an ONNX model.
std::vector<std::string> onnx_output_names(const std::filesystem::path& model);

class U2Net {
 public:
  // Loads the model; throws std::runtime_error naming the file on failure.
  explicit U2Net(const std::filesystem::path& model);

  // The raw first output (d0, the fused map) for one prepared input blob.
  cv::Mat run(const cv::Mat& input_blob);
  // The foreground mask of an RGB image, at the image's own size.
  cv::Mat predict_mask(const cv::Mat& rgb);

  const std::string& output_name() const { return output_; }

 private:
  cv::dnn::Net net_;
  std::string output_;
};

}  // namespace bexlo::background
