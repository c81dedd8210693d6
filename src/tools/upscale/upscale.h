#pragma once
// Fourfold enlargement with the EDSR super-resolution network through
// OpenCV's dnn_superres, on the processor.
#include <filesystem>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

#include "core/json.h"

namespace bexlo::worker {
class TaskCall;
}

namespace bexlo::tools::upscale {

inline constexpr int kScale = 4;
inline constexpr int kLongestInput = 1200;  // bounds the network's memory
inline constexpr const char* kModelFile = "EDSR_x4.pb";
// The network sees the picture in tiles of this many input pixels a side,
// each with this many more of its neighbours around it (cut off again at
// four times the size): its memory then follows the tile, not the picture.
inline constexpr int kTile = 128;
inline constexpr int kTileMargin = 16;
// What a user reads when OpenCV fails on an image; OpenCV's own text is logged.
inline constexpr const char* kUpscaleFailed = "The image could not be upscaled.";

// The size an input is shrunk to before the network: unchanged up to 1200
// pixels on the longer side, else both sides times 1200 / longer side, cut to
// whole pixels (never below one).
cv::Size network_input_size(cv::Size size);

class Upscaler {
 public:
  Upscaler();
  ~Upscaler();

  // Loads the frozen graph with the algorithm "edsr" and the scale 4. Throws
  // std::runtime_error naming the file when OpenCV cannot read it.
  void load(const std::filesystem::path& model);
  bool loaded() const;

  // A BGR 8-bit image, shrunk by the rule above, then enlarged by the
  // network tile by tile (see kTile).
  cv::Mat enlarge(const cv::Mat& bgr);
  // The same with the whole picture given to the network at once.
  cv::Mat enlarge_whole(const cv::Mat& bgr);
  // As enlarge, handing the result to `rows` one strip of tiles at a time,
  // top to bottom (each strip the output's width): only a strip is held.
  void enlarge_in_strips(const cv::Mat& bgr, const std::function<void(const cv::Mat& rows)>& rows);

  // The task: inputs/<filename> to outputs/<stem>_upscaled.png; the result record.
  // A truncated file fails with image::kIncompleteImage.
  Json upscale_file(const std::string& filename, const std::filesystem::path& inputs_dir,
                    const std::filesystem::path& outputs_dir);

 private:
  cv::Mat run_network(const cv::Mat& bgr);
  Json upscale_checked(const std::string& filename, const std::filesystem::path& inputs_dir,
                       const std::filesystem::path& outputs_dir);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The worker's model: fetched into the tool folder when missing (with the
// log lines users see), loaded once. A failure is kept, logged and given as
// the failure of each task, which tries again first, so the worker keeps
// answering rather than dying at start.
class ModelKeeper {
 public:
  ModelKeeper(Upscaler& upscaler, std::filesystem::path model, std::string url);
  // At worker start: never throws.
  void prepare_at_start();
  // Before a task: throws std::runtime_error with the reason when there is no model.
  void require(const worker::TaskCall* call);

 private:
  void prepare(const worker::TaskCall* call);

  Upscaler& upscaler_;
  std::filesystem::path model_;
  std::string url_;
  std::optional<std::string> failure_;
};

}  // namespace bexlo::tools::upscale
