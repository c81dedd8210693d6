#include "background/u2net.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace bexlo::background {
namespace {

namespace fs = std::filesystem;

constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
constexpr float kStd[3] = {0.229f, 0.224f, 0.225f};

// Just enough of the protobuf wire format to walk ModelProto.graph.output
// and step over everything else (the weights) with seeks.
class ProtoReader {
 public:
  ProtoReader(std::istream& in, std::uint64_t end) : in_(in), end_(end) {}

  bool at_end() { return static_cast<std::uint64_t>(in_.tellg()) >= end_; }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = in_.get();
      if (c == EOF) throw std::runtime_error("truncated");
      value |= static_cast<std::uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return value;
    }
    throw std::runtime_error("bad varint");
  }

  // Skips a field's payload of the given wire type.
  void skip(std::uint64_t wire_type) {
    switch (wire_type) {
      case 0:
        varint();
        return;
      case 1:
        seek_forward(8);
        return;
      case 2:
        seek_forward(varint());
        return;
      case 5:
        seek_forward(4);
        return;
      default:
        throw std::runtime_error("unsupported wire type");
    }
  }

  void seek_forward(std::uint64_t bytes) {
    const std::uint64_t here = static_cast<std::uint64_t>(in_.tellg());
    if (bytes > end_ - here) throw std::runtime_error("field runs past its message");
    in_.seekg(static_cast<std::streamoff>(here + bytes));
  }

  std::string bytes(std::uint64_t length) {
    const std::uint64_t here = static_cast<std::uint64_t>(in_.tellg());
    if (length > end_ - here || length > (1u << 20)) throw std::runtime_error("bad string length");
    std::string text(length, '\0');
    in_.read(text.data(), static_cast<std::streamsize>(length));
    return text;
  }

  std::istream& in_;
  std::uint64_t end_;
};

// ValueInfoProto: field 1 is the name.
std::string value_info_name(std::istream& in, std::uint64_t end) {
  ProtoReader reader(in, end);
  std::string name;
  while (!reader.at_end()) {
    const std::uint64_t key = reader.varint();
    if (key >> 3 == 1 && (key & 7) == 2) {
      name = reader.bytes(reader.varint());
    } else {
      reader.skip(key & 7);
    }
  }
  return name;
}

}  // namespace

cv::Mat u2net_input(const cv::Mat& rgb) {
  if (rgb.empty() || rgb.type() != CV_8UC3) throw std::invalid_argument("u2net_input needs an 8-bit RGB image");
  cv::Mat resized;
  const bool shrinking = rgb.cols >= kU2NetSide && rgb.rows >= kU2NetSide;
  cv::resize(rgb, resized, cv::Size(kU2NetSide, kU2NetSide), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
  double largest = 0;
  cv::minMaxIdx(resized.reshape(1), nullptr, &largest);
  if (largest <= 0) largest = 1;  // an all-black image stays black rather than dividing by zero

  const int sizes[] = {1, 3, kU2NetSide, kU2NetSide};
  cv::Mat blob(4, sizes, CV_32F);
  const std::size_t plane = static_cast<std::size_t>(kU2NetSide) * kU2NetSide;
  float* out = blob.ptr<float>();
  for (int y = 0; y < kU2NetSide; ++y) {
    const cv::Vec3b* row = resized.ptr<cv::Vec3b>(y);
    for (int x = 0; x < kU2NetSide; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * kU2NetSide + x;
      for (int c = 0; c < 3; ++c) {
        out[c * plane + at] = (static_cast<float>(row[x][c] / largest) - kMean[c]) / kStd[c];
      }
    }
  }
  return blob;
}

cv::Mat mask_from_map(const cv::Mat& map, cv::Size size) {
  cv::Mat plane;
  if (map.dims == 4 && map.size[0] == 1 && map.size[1] == 1) {
    plane = cv::Mat(map.size[2], map.size[3], CV_32F, const_cast<void*>(static_cast<const void*>(map.ptr())));
  } else if (map.dims == 2 && map.channels() == 1) {
    map.convertTo(plane, CV_32F);
  } else {
    throw std::runtime_error("the model's output is not a 1 x 1 x H x W map");
  }
  double lowest = 0, highest = 0;
  cv::minMaxIdx(plane, &lowest, &highest);
  cv::Mat small(plane.size(), CV_8U, cv::Scalar(0));
  if (highest > lowest) {
    plane.convertTo(small, CV_8U, 255.0 / (highest - lowest), -lowest * 255.0 / (highest - lowest));
  }
  if (small.size() == size) return small;
  cv::Mat mask;
  cv::resize(small, mask, size, 0, 0, cv::INTER_LINEAR);
  return mask;
}

std::vector<std::string> onnx_output_names(const fs::path& model) {
  std::ifstream in(model, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the model file " + model.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  std::vector<std::string> outputs;
  try {
    ProtoReader top(in, size);
    bool has_graph = false;
    while (!top.at_end()) {
      const std::uint64_t key = top.varint();
      if (key >> 3 == 7 && (key & 7) == 2) {  // ModelProto.graph
        has_graph = true;
        const std::uint64_t length = top.varint();
        const std::uint64_t end = static_cast<std::uint64_t>(in.tellg()) + length;
        if (end > size) throw std::runtime_error("graph runs past the file");
        ProtoReader graph(in, end);
        while (!graph.at_end()) {
          const std::uint64_t field = graph.varint();
          if (field >> 3 == 12 && (field & 7) == 2) {  // GraphProto.output
            const std::uint64_t info_length = graph.varint();
            const std::uint64_t info_end = static_cast<std::uint64_t>(in.tellg()) + info_length;
            if (info_end > end) throw std::runtime_error("output runs past the graph");
            outputs.push_back(value_info_name(in, info_end));
            in.seekg(static_cast<std::streamoff>(info_end));
          } else {
            graph.skip(field & 7);
          }
        }
      } else {
        top.skip(key & 7);
      }
    }
    if (!has_graph || outputs.empty()) throw std::runtime_error("no graph outputs");
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("The model file " + model.string() + " is not a readable ONNX model (" + e.what() + ")");
  }
  return outputs;
}

U2Net::U2Net(const fs::path& model) {
  output_ = onnx_output_names(model).front();
  try {
    net_ = cv::dnn::readNetFromONNX(model.string());
  } catch (const cv::Exception& e) {
    throw std::runtime_error("Cannot load the model file " + model.string() + ": " + e.what());
  }
  if (net_.empty()) throw std::runtime_error("Cannot load the model file " + model.string());
  net_.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net_.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
}

cv::Mat U2Net::run(const cv::Mat& input_blob) {
  try {
    net_.setInput(input_blob);
    return net_.forward(output_).clone();
  } catch (const cv::Exception& e) {
    throw std::runtime_error(std::string("The background model failed to run: ") + e.what());
  }
}

cv::Mat U2Net::predict_mask(const cv::Mat& rgb) { return mask_from_map(run(u2net_input(rgb)), rgb.size()); }

}  // namespace bexlo::background
