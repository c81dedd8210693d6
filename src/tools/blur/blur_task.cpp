#include "tools/blur/blur_task.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <vector>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "image/image.h"
#include "tools/blur/video_blur.h"
#include "tools/blur/video_stream.h"

namespace bexlo::tools::blur {
namespace fs = std::filesystem;
namespace {

constexpr const char* kStagedAudio = "temp-audio.m4a";
constexpr const char* kBlurFailed = "The file could not be blurred.";

std::string extension_of(const fs::path& input) {
  const std::string text = input.string();
  const auto dot = text.rfind(46);
  if (dot == std::string::npos) return "";
  std::string ext = text.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// The record of a finished blur: the output, and which detectors ran and
// which were missing (a missing one's faces or plates stay as they were, so
// the user must be told rather than handed a plain success).
Json done_record(const FrameBlurrer& blurrer, const fs::path& output) {
  Json ran = Json::array();
  Json missing = Json::array();
  const std::pair<const char*, bool> detectors[] = {{"pose", blurrer.has_pose_model()},
                                                    {"face_cascade", blurrer.has_face_cascade()},
                                                    {"vehicles", blurrer.has_detect_model()},
                                                    // plates are searched for inside vehicle boxes only
                                                    {"plate_cascade", blurrer.has_plate_cascade() && blurrer.has_detect_model()}};
  for (const auto& [name, loaded] : detectors) (loaded ? ran : missing).push_back(name);
  Json record{{"download_url", "/outputs/" + output.filename().string()}, {"detectors", ran},
              {"missing_detectors", missing}};
  if (missing.empty()) return record;
  // Said in the record as well as by the names, with the models a user can
  // fetch (the cascades come with the system).
  static const std::map<std::string, std::pair<const char*, const char*>> what = {
      {"pose", {"faces of people", "yolov8n-pose"}},
      {"face_cascade", {"close-up faces", nullptr}},
      {"vehicles", {"vehicles and so their plates", "yolov8n"}},
      {"plate_cascade", {"licence plates", nullptr}}};
  std::string list;
  Json models = Json::array();
  for (const auto& name : missing) {
    const auto& [words, model] = what.at(name.get<std::string>());
    list += (list.empty() ? "" : ", ") + std::string(words);
    if (model && std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  record["notice"] = "Not blurred, since their detectors did not load: " + list + ". The other detectors ran.";
  if (!models.empty()) record["missing_models"] = models;
  return record;
}

Json blur_image(FrameBlurrer& blurrer, const fs::path& input, const fs::path& output) {
  // OpenCV would fill a cut-off file with grey and blur that.
  bexlo::image::require_complete(input);
  cv::Mat image = cv::imread(input.string(), cv::IMREAD_COLOR);
  if (image.empty()) return Json{{"error", "Invalid image file"}};
  cv::Mat rgb;
  cv::cvtColor(image, rgb, cv::COLOR_BGR2RGB);
  blurrer.process_frame(rgb);
  cv::cvtColor(rgb, image, cv::COLOR_RGB2BGR);
  std::vector<unsigned char> encoded;
  if (!cv::imencode("." + extension_of(input), image, encoded))
    throw std::runtime_error("the blurred image cannot be encoded");
  write_file_atomically(output, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  return done_record(blurrer, output);
}

Json blur_video(FrameBlurrer& blurrer, const fs::path& input, const fs::path& output,
                const std::function<void(const std::string&)>& progress) {
  StreamOptions options;
  options.staged_audio = output.parent_path() / kStagedAudio;
  options.container = extension_of(input);
  std::unique_ptr<VideoBlurrer> frames;
  options.on_start = [&](const VideoInfo& info) {
    frames = std::make_unique<VideoBlurrer>(blurrer.team(settings::cpu_threads()), info.fps);
  };
  options.take_frame = [&frames](cv::Mat rgb, const StreamOptions::Emit& emit) { frames->push(std::move(rgb), emit); };
  options.end_frames = [&frames](const StreamOptions::Emit& emit) { frames->finish(emit); };
  options.on_progress = [&progress](std::int64_t done, std::int64_t total) {
    const std::string step = "Blurring frame " + std::to_string(done) + " of " + std::to_string(total);
    log::info("{}", step);
    if (progress) progress(step);
  };
  const std::int64_t count = transform_video(input, output, options);
  log::info("Blurred {} frames of {}", count, input.filename().string());
  return done_record(blurrer, output);
}

}  // namespace

InputKind input_kind(const fs::path& input) {
  const std::string ext = extension_of(input);
  if (ext == "jpg" || ext == "jpeg" || ext == "png") return InputKind::Image;
  if (ext == "mp4" || ext == "mov" || ext == "avi") return InputKind::Video;
  return InputKind::Unsupported;
}

Json blur_file(FrameBlurrer& blurrer, const fs::path& input, const TaskPlaces& places,
               const std::function<void(const std::string&)>& progress) {
  try {
    const InputKind kind = input_kind(input);
    if (kind == InputKind::Unsupported) return Json{{"error", "Unsupported file format."}};
    if (!paths::directly_inside(places.inputs_dir, input))
      throw std::runtime_error("the input is not a stored upload: " + input.string());
    if (!fs::is_regular_file(input)) throw std::runtime_error("the input file does not exist: " + input.string());
    fs::create_directories(places.outputs_dir);
    const fs::path output = places.outputs_dir / ("blurred_" + input.filename().string());
    if (kind == InputKind::Image) return blur_image(blurrer, input, output);
    return blur_video(blurrer, input, output, progress);
  } catch (const cv::Exception& e) {
    // OpenCV's text (its source path, the failed assertion) is for the log.
    log::error("blurring {} failed: {}", input.string(), e.what());
    return Json{{"error", kBlurFailed}};
  } catch (const std::exception& e) {
    log::error("blurring {} failed: {}", input.string(), e.what());
    return Json{{"error", text::without_paths(e.what())}};
  }
}

}  // namespace bexlo::tools::blur
