#include "tools/blur/worker.h"

#include <opencv2/core.hpp>

#include "core/download.h"
#include "core/log.h"
#include "core/model_table.h"
#include "core/settings.h"
#include "core/task_table.h"
#include "tools/blur/blur_task.h"
#include "worker/download_progress.h"

namespace bexlo::tools::blur {
namespace fs = std::filesystem;
namespace {

void fetch_when_missing(const fs::path& file, const std::string& url) {
  if (fs::exists(file)) return;
  try {
    log::info("Downloading {} from {}", file.filename().string(), url);
    download::Options options;
    options.on_progress = worker::download_reporter(file.filename().string());
    download::ensure_file(url, file, options);
    log::info("Download complete: {}", file.string());
  } catch (const std::exception& e) {
    log::error("{}", e.what());
  }
}

}  // namespace

DetectorFiles prepare_detector_files() {
  DetectorFiles files;
  const models::Model& pose = models::get("yolov8n-pose");
  const models::Model& detect = models::get("yolov8n");
  files.pose_model = models::file_path(pose, pose.files.front());
  files.detect_model = models::file_path(detect, detect.files.front());
  files.face_cascade = settings::haar_cascades_dir() / "haarcascade_frontalface_default.xml";
  files.plate_cascade = settings::haar_cascades_dir() / "haarcascade_russian_plate_number.xml";
  fetch_when_missing(files.pose_model, models::file_url(pose, pose.files.front()));
  fetch_when_missing(files.detect_model, models::file_url(detect, detect.files.front()));
  return files;
}

worker::WorkerDef blur_worker(std::unique_ptr<FrameBlurrer>& blurrer) {
  worker::WorkerDef def;
  def.name = "worker-blur";
  def.queue = tasks::queue_of("blur_task");
  def.load = [&blurrer] {
    cv::setNumThreads(settings::cpu_threads());
    blurrer = std::make_unique<FrameBlurrer>(prepare_detector_files());
  };
  def.tasks.push_back({"blur_task", {{"input_path", std::nullopt}}, [&blurrer](worker::TaskCall& call) {
                         if (!blurrer) blurrer = std::make_unique<FrameBlurrer>(prepare_detector_files());
                         return blur_file(*blurrer, call.text("input_path"),
                                          {settings::inputs_dir(), settings::outputs_dir()},
                                          [&call](const std::string& step) { call.progress(step); });
                       }});
  return def;
}

}  // namespace bexlo::tools::blur
