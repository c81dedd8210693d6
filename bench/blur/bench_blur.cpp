// Blurring frames per second of a clip against FFmpeg decoding and
// re-encoding the same clip with the same codec settings, in interleaved
// rounds (medians): the video path as the worker runs it (key frames on
// BEXLO_CPU_THREADS detector sets, boxes carried between them) and the
// detectors on every frame on one thread, as before. It then compares the
// boxes of the two paths frame by frame and times one frame stage by stage.
// Usage: bench_blur CLIP POSE.onnx DETECT.onnx CASCADE_DIR WORK_DIR [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/settings.h"
#include "tools/blur/feathered_blur.h"
#include "tools/blur/frame_blur.h"
#include "tools/blur/video_blur.h"
#include "tools/blur/video_stream.h"
#include "tools/blur/yolo.h"

using namespace bexlo;
using namespace bexlo::tools::blur;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Processor seconds of this process and its ended children so far.
double cpu_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    total += usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return total;
}

template <typename F>
double seconds(F&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double iou(const cv::Rect& a, const cv::Rect& b) {
  const double both = (a & b).area();
  const double either = static_cast<double>(a.area()) + b.area() - both;
  return either > 0 ? both / either : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_blur CLIP POSE DETECT CASCADE_DIR WORK_DIR [rounds]\n");
    return 2;
  }
  const fs::path clip = argv[1], work = argv[5], cascades = argv[4];
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 3;
  const VideoInfo info = probe_video(clip);
  const double frames = static_cast<double>(info.frames.value_or(1));
  const int threads = settings::cpu_threads();

  // The reference: the same decode, libx264 4:2:0 encode and container.
  process::Command reference;
  reference.argv = {"ffmpeg",      "-nostdin",  "-y",         "-v",   "error",   "-i",
                    clip.string(), "-map",      "0:v:0",      "-c:v", "libx264", "-pix_fmt",
                    "yuv420p",     "-movflags", "+faststart", "-f",   "mp4",     (work / "reference.mp4").string()};
  reference.output = process::Output::Discard;

  FrameBlurrer blurrer({argv[2], argv[3], cascades / "haarcascade_frontalface_default.xml",
                        cascades / "haarcascade_russian_plate_number.xml"});
  const std::vector<FrameBlurrer*> team = blurrer.team(threads);

  std::map<std::int64_t, FrameOutcome> keyed;
  std::int64_t detected = 0;
  const auto run_keyed = [&](bool record) {
    StreamOptions options;
    options.staged_audio = work / "temp-audio.m4a";
    options.container = "mp4";
    std::unique_ptr<VideoBlurrer> video;
    options.on_start = [&](const VideoInfo& facts) {
      video = std::make_unique<VideoBlurrer>(team, facts.fps);
      if (record) video->on_outcome = [&](const FrameOutcome& outcome) { keyed[outcome.index] = outcome; };
    };
    options.take_frame = [&](cv::Mat rgb, const StreamOptions::Emit& emit) { video->push(std::move(rgb), emit); };
    options.end_frames = [&](const StreamOptions::Emit& emit) { video->finish(emit); };
    transform_video(clip, work / "blurred.mp4", options);
  };
  std::vector<FrameReport> every;
  const auto run_every = [&](bool record) {
    StreamOptions options;
    options.staged_audio = work / "temp-audio.m4a";
    options.container = "mp4";
    options.on_frame = [&](cv::Mat& rgb) {
      FrameReport report;
      blurrer.process_frame(rgb, &report);
      if (record) every.push_back(report);
    };
    transform_video(clip, work / "every.mp4", options);
  };
  StreamOptions plain;
  plain.staged_audio = work / "temp-audio.m4a";
  plain.container = "mp4";

  std::vector<double> t_ffmpeg, t_pipe, t_keyed, t_every;
  std::vector<double> c_ffmpeg, c_pipe, c_keyed;
  for (int round = 0; round < rounds; ++round) {
    double cpu = cpu_seconds();
    const auto cpu_used = [&cpu](std::vector<double>& into) {
      const double now = cpu_seconds();
      into.push_back(now - cpu);
      cpu = now;
    };
    t_ffmpeg.push_back(seconds([&] {
      if (!process::run(reference).ok()) throw std::runtime_error("ffmpeg failed");
    }));
    cpu_used(c_ffmpeg);
    t_pipe.push_back(seconds([&] { transform_video(clip, work / "untouched.mp4", plain); }));
    cpu_used(c_pipe);
    t_keyed.push_back(seconds([&] { run_keyed(round == 0); }));
    cpu_used(c_keyed);
    t_every.push_back(seconds([&] { run_every(round == 0); }));
  }
  for (const auto& [index, outcome] : keyed) detected += outcome.detected ? 1 : 0;

  // Boxes of the worker's path against the detectors on every frame: the
  // best overlap of each every-frame box with a box of the same stage.
  std::vector<double> overlaps;
  std::int64_t differing = 0, boxes = 0, missed = 0, extra = 0;
  for (std::size_t i = 0; i < every.size(); ++i) {
    const FrameReport& expected = every[i];
    const FrameReport& got = keyed[static_cast<std::int64_t>(i)].report;
    const auto compare = [&](const std::vector<cv::Rect>& want, const std::vector<cv::Rect>& have) {
      for (const auto& box : want) {
        double best = 0;
        for (const auto& other : have) best = std::max(best, iou(box, other));
        ++boxes;
        if (best == 0) ++missed; else overlaps.push_back(best);
      }
      for (const auto& box : have) {
        double best = 0;
        for (const auto& other : want) best = std::max(best, iou(box, other));
        if (best == 0) ++extra;
      }
    };
    compare(expected.pose_faces, got.pose_faces);
    compare(expected.cascade_faces, got.cascade_faces);
    compare(expected.plates, got.plates);
    if (expected.pose_faces != got.pose_faces || expected.cascade_faces != got.cascade_faces ||
        expected.plates != got.plates) {
      ++differing;
      if (std::getenv("BEXLO_BENCH_VERBOSE")) {
        const auto show = [](const char* what, const std::vector<cv::Rect>& all) {
          std::printf(" %s", what);
          for (const auto& r : all) std::printf(" [%d %d %d %d]", r.x, r.y, r.width, r.height);
        };
        std::printf("frame %zu%s:", i, keyed[static_cast<std::int64_t>(i)].detected ? " (detected)" : "");
        show("every: faces", expected.cascade_faces);
        show("plates", expected.plates);
        show("| carried: faces", got.cascade_faces);
        show("plates", got.plates);
        std::printf("\n");
      }
    }
  }
  std::sort(overlaps.begin(), overlaps.end());
  const auto quantile = [&overlaps](double q) {
    return overlaps.empty() ? 1.0 : overlaps[static_cast<std::size_t>(q * (overlaps.size() - 1))];
  };

  const double ffmpeg = median(t_ffmpeg), pipe = median(t_pipe), keyed_s = median(t_keyed), every_s = median(t_every);
  std::printf("clip: %s, %dx%d, %.0f frames, %d rounds, %d threads\n", clip.filename().c_str(), info.width,
              info.height, frames, rounds, threads);
  std::printf("ffmpeg decode+encode:               %7.1f fps (reference)\n", frames / ffmpeg);
  std::printf("stream, frames untouched:           %7.1f fps = %.2f x reference\n", frames / pipe, ffmpeg / pipe);
  std::printf("blurring, key frames + carried:     %7.1f fps = %.2f x reference (%lld of %zu frames detected)\n",
              frames / keyed_s, ffmpeg / keyed_s, static_cast<long long>(detected), keyed.size());
  std::printf("blurring, every frame, one thread:  %7.1f fps = %.2f x reference\n", frames / every_s,
              ffmpeg / every_s);
  std::printf("processor seconds: ffmpeg %.2f, stream %.2f, key frames + carried %.2f (wall %.2f, %.2f, %.2f)\n",
              median(c_ffmpeg), median(c_pipe), median(c_keyed), ffmpeg, pipe, keyed_s);
  std::printf(
      "boxes against every-frame detection: %lld boxes, %lld of %zu frames differ; overlap of the boxes both "
      "blur: min %.2f, 5th percentile %.2f, median %.2f; %lld boxes only every-frame detection blurs, %lld only "
      "the key-frame path blurs\n",
      static_cast<long long>(boxes), static_cast<long long>(differing), every.size(), quantile(0), quantile(0.05),
      quantile(0.5), static_cast<long long>(missed), static_cast<long long>(extra));

  // One frame, stage by stage.
  cv::Mat frame(info.height, info.width, CV_8UC3, cv::Scalar(90, 120, 150));
  cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
  constexpr int kRounds = 10;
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
  std::printf(
      "per noise frame: pose %.1f ms, vehicles %.1f ms, face cascade %.1f ms, one 120x150 blur %.2f ms, "
      "decode+encode %.1f ms\n",
      t_pose * 1e3, t_detect * 1e3, t_cascade * 1e3, t_one_blur * 1e3, pipe / frames * 1e3);
  return 0;
}
