#pragma once
// The background-removal task: U^2-Net's mask refined by alpha matting,
// written as a PNG with alpha. The model file is fetched on first use and
// loaded anew for every image.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "background/matting.h"
#include "core/download.h"
#include "core/json.h"

namespace bexlo::background {

inline constexpr const char* kU2NetFileName = "u2net.onnx";

struct ModelSource {
  std::filesystem::path folder;  // the file is folder / "u2net.onnx"
  std::string url;
};
// U2NET_HOME and BEXLO_U2NET_URL.
ModelSource default_model_source();

using StepReport = std::function<void(const std::string& step)>;
using DownloadReport = std::function<void(const download::Progress&)>;

// The model file, fetched through the shared download helper when missing.
// Without `progress` the download is reported in the log only. Throws
// std::runtime_error naming the file and the address when it cannot be had.
std::filesystem::path ensure_u2net_model(const ModelSource& source, const DownloadReport& progress = {});

struct RemoveOptions {
  StepReport report;                 // the steps after the model is at hand, also logged
  DownloadReport download_progress;  // of the model's first fetch
  std::optional<ModelSource> model;  // none: default_model_source()
  MattingSettings matting;
};

// Writes outputs_dir / (input's name without extension + "_nobg.png"), the
// image turned upright by its EXIF orientation, and returns
// {"output_file": name, "status": "Background removed successfully"}.
// Throws std::runtime_error with the message for the task on any failure
// ("Input file not found: <path>", an unreadable image, a missing model);
// nothing is left in outputs_dir then.
Json remove_background(const std::filesystem::path& input, const std::filesystem::path& outputs_dir,
                       const RemoveOptions& options = {});

}  // namespace bexlo::background
