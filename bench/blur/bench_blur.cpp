// Blurring frames per second on a 720p clip against FFmpeg decoding and
// re-encoding the same clip with the same codec settings, in one run, and
// where the time of one frame goes.
// Usage: bench_blur CLIP.mp4 POSE.onnx DETECT.onnx CASCADE_DIR WORK_DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>

#include "core/process.h"
#include "tools/blur/feathered_blur.h"
#include "tools/blur/frame_blur.h"
#include "tools/blur/video_stream.h"
#include "tools/blur/yolo.h"

using namespace bexlo;
using namespace bexlo::tools::blur;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

template <typename F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_blur CLIP POSE DETECT CASCADE_DIR WORK_DIR\n");
    return 2;
  }
  const fs::path clip = argv[1], work = argv[5], cascades = argv[4];
  const VideoInfo info = probe_video(clip);
  const double frames = static_cast<double>(info.frames.value_or(1));

  // The reference: the same decode, libx264 4:2:0 encode and container.
  process::Command reference;
  reference.argv = {"ffmpeg",      "-nostdin",  "-y",         "-v",   "error",   "-i",
                    clip.string(), "-map",      "0:v:0",      "-c:v", "libx264", "-pix_fmt",
                    "yuv420p",     "-movflags", "+faststart", "-f",   "mp4",     (work / "reference.mp4").string()};
  reference.output = process::Output::Discard;
  const double t_ffmpeg = seconds([&] {
    if (!process::run(reference).ok()) throw std::runtime_error("ffmpeg failed");
  });

  StreamOptions options;
  options.staged_audio = work / "temp-audio.m4a";
  options.container = "mp4";
  const double t_pipe = seconds([&] { transform_video(clip, work / "untouched.mp4", options); });

  FrameBlurrer blurrer({argv[2], argv[3], cascades / "haarcascade_frontalface_default.xml",
                        cascades / "haarcascade_russian_plate_number.xml"});
  options.on_frame = [&](cv::Mat& rgb) { blurrer.process_frame(rgb); };
  const double t_blur = seconds([&] { transform_video(clip, work / "blurred.mp4", options); });

  // One frame, stage by stage.
  cv::Mat frame(info.height, info.width, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  constexpr int kRounds = 20;
  YoloModel pose(argv[2], YoloModel::Head::Pose), detect(argv[3], YoloModel::Head::Detect);
  cv::CascadeClassifier faces((cascades / "haarcascade_frontalface_default.xml").string());
  cv::Mat grey;
  std::vector<cv::Rect> found;
  const double t_pose = seconds([&] {
                          for (int i = 0; i < kRounds; ++i) pose.detect(frame);
                        }) /
                        kRounds;
  const double t_detect = seconds([&] {
                            for (int i = 0; i < kRounds; ++i) detect.detect(frame, kVehicleClasses);
                          }) /
                          kRounds;
  const double t_cascade = seconds([&] {
                             for (int i = 0; i < kRounds; ++i) {
                               cv::cvtColor(frame, grey, cv::COLOR_RGB2GRAY);
                               faces.detectMultiScale(grey, found, 1.1, 4, 0, cv::Size(25, 25));
                             }
                           }) /
                           kRounds;
  const double t_one_blur = seconds([&] {
                              for (int i = 0; i < kRounds; ++i) apply_feathered_blur(frame, 500, 200, 120, 150);
                            }) /
                            kRounds;

  std::printf("clip: %dx%d, %.0f frames\n", info.width, info.height, frames);
  std::printf("ffmpeg decode+encode:          %7.1f fps (reference)\n", frames / t_ffmpeg);
  std::printf("stream, frames untouched:      %7.1f fps = %.2f x reference\n", frames / t_pipe, t_ffmpeg / t_pipe);
  std::printf("stream with blurring:          %7.1f fps = %.2f x reference\n", frames / t_blur, t_ffmpeg / t_blur);
  std::printf(
      "per frame: pose %.1f ms, vehicles %.1f ms, face cascade %.1f ms, one 120x150 blur %.2f ms, "
      "decode+encode %.1f ms\n",
      t_pose * 1e3, t_detect * 1e3, t_cascade * 1e3, t_one_blur * 1e3, t_pipe / frames * 1e3);
  return 0;
}
