// The video path of the blurring tool: key frames detected on several
// threads, boxes carried between them, held against the detectors run on
// every frame of a clip with real faces (OpenCV's Megamind sample) as the
// worker ran them before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/process.h"
#include "testkit/temp_dir.h"
#include "tools/blur/frame_blur.h"
#include "tools/blur/video_blur.h"
#include "tools/blur/video_stream.h"

namespace bexlo::tools::blur {
namespace {

namespace fs = std::filesystem;

const fs::path kFacesClip = "/usr/share/doc/opencv-doc/examples/data/Megamind.avi";

DetectorFiles fixture_files() {
  const fs::path cascades = "/usr/share/opencv4/haarcascades";
  return {BEXLO_YOLO_POSE_FIXTURE, BEXLO_YOLO_DETECT_FIXTURE, cascades / "haarcascade_frontalface_default.xml",
          cascades / "haarcascade_russian_plate_number.xml"};
}

// The cascade's own order of equal finds varies from run to run.
std::vector<cv::Rect> sorted(std::vector<cv::Rect> boxes) {
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
  });
  return boxes;
}

double overlap(const cv::Rect& a, const cv::Rect& b) {
  const double both = (a & b).area();
  return both / (static_cast<double>(a.area()) + b.area() - both);
}

TEST(KeyFrames, AThirdOfASecondApartAndEveryFrameForSlowVideos) {
  EXPECT_EQ(key_interval(30), 10);
  EXPECT_EQ(key_interval(30000.0 / 1001), 10);
  EXPECT_EQ(key_interval(24), 8);
  EXPECT_EQ(key_interval(10), 3);
  EXPECT_EQ(key_interval(2), 1);
  EXPECT_EQ(key_interval(0.5), 1);
}

TEST(KeyFrames, BoxesMatchOneToOneByOverlapOrNotAtAll) {
  const cv::Rect face(100, 100, 80, 80), moved(110, 104, 82, 82), other(400, 300, 60, 60);
  const auto pairs = match_boxes({other, face}, {moved, cv::Rect(405, 298, 60, 60)});
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 2u);
  for (const auto& [from, to] : *pairs) EXPECT_GE(overlap(from, to), kSameObjectOverlap);
  EXPECT_FALSE(match_boxes({face}, {}).has_value()) << "a face that left";
  EXPECT_FALSE(match_boxes({}, {face}).has_value()) << "a face that came";
  EXPECT_FALSE(match_boxes({face}, {other}).has_value()) << "a jump is not one face moving";
  EXPECT_FALSE(match_boxes({face, moved}, {face, other}).has_value()) << "one partner for two boxes";
  EXPECT_TRUE(match_boxes({}, {}).has_value());

  EXPECT_EQ(interpolate(face, cv::Rect(200, 100, 120, 80), 0.0), face);
  EXPECT_EQ(interpolate(face, cv::Rect(200, 100, 120, 80), 0.25), cv::Rect(125, 100, 90, 80));
  EXPECT_EQ(interpolate(face, cv::Rect(200, 100, 120, 80), 1.0), cv::Rect(200, 100, 120, 80));
}

struct PathRun {
  std::vector<FrameReport> reports;  // by frame
  std::vector<bool> detected;
};

TEST(VideoBlurring, KeyFramesAreExactAndCarriedBoxesStayOnTheFacesEveryFrameDetectionFinds) {
  ASSERT_TRUE(fs::exists(kFacesClip)) << "opencv-doc's sample video is missing";
  testkit::TempDir dir("bexlo-video-blur");
  // Three seconds of two faces that move and turn, with the cascade's own
  // false finds here and there.
  process::Command cut;
  cut.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", kFacesClip.string(), "-frames:v", "72", "-an",
              "-c:v", "libx264", "-preset", "ultrafast", (dir.path() / "faces.mp4").string()};
  cut.output = process::Output::Combined;
  ASSERT_TRUE(process::run(cut).ok());
  const fs::path clip = dir.path() / "faces.mp4";

  FrameBlurrer blurrer(fixture_files());
  ASSERT_TRUE(blurrer.has_face_cascade() && blurrer.has_pose_model());

  // Before: the detectors on every frame.
  PathRun every;
  StreamOptions options;
  options.staged_audio = dir.path() / "temp-audio.m4a";
  options.container = "mp4";
  options.on_frame = [&](cv::Mat& rgb) {
    FrameReport report;
    blurrer.process_frame(rgb, &report);
    every.reports.push_back(report);
  };
  transform_video(clip, dir.path() / "every.mp4", options);

  // Now: two detector sets, key frames and carried boxes.
  const std::vector<FrameBlurrer*> team = blurrer.team(2);
  ASSERT_EQ(team.size(), 2u);
  ASSERT_EQ(team[0], &blurrer);
  PathRun keyed;
  std::vector<std::int64_t> order;
  double fps = 0;
  std::unique_ptr<VideoBlurrer> video;
  StreamOptions keyed_options;
  keyed_options.staged_audio = options.staged_audio;
  keyed_options.container = "mp4";
  keyed_options.on_start = [&](const VideoInfo& info) {
    fps = info.fps;
    video = std::make_unique<VideoBlurrer>(team, info.fps);
    video->on_outcome = [&](const FrameOutcome& outcome) {
      order.push_back(outcome.index);
      keyed.reports.push_back(outcome.report);
      keyed.detected.push_back(outcome.detected);
    };
  };
  keyed_options.take_frame = [&](cv::Mat rgb, const StreamOptions::Emit& emit) { video->push(std::move(rgb), emit); };
  keyed_options.end_frames = [&](const StreamOptions::Emit& emit) { video->finish(emit); };
  EXPECT_EQ(transform_video(clip, dir.path() / "keyed.mp4", keyed_options), 72);

  ASSERT_EQ(keyed.reports.size(), every.reports.size());
  for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], static_cast<std::int64_t>(i)) << "in order";
  const int interval = key_interval(fps);
  ASSERT_GT(interval, 1);

  int carried = 0, faces_checked = 0, flickers = 0;
  for (std::size_t i = 0; i < every.reports.size(); ++i) {
    const FrameReport& want = every.reports[i];
    const FrameReport& got = keyed.reports[i];
    const bool key = i % interval == 0 || i + 1 == every.reports.size();
    if (key) {
      EXPECT_TRUE(keyed.detected[i]) << "frame " << i;
    }
    if (keyed.detected[i]) {
      // Detected frames are blurred exactly as the detectors on every frame blur them.
      EXPECT_EQ(got.pose_faces, want.pose_faces) << "frame " << i;
      EXPECT_EQ(sorted(got.cascade_faces), sorted(want.cascade_faces)) << "frame " << i;
      EXPECT_EQ(got.plates, want.plates) << "frame " << i;
      EXPECT_EQ(got.vehicles, want.vehicles) << "frame " << i;
      continue;
    }
    ++carried;
    EXPECT_EQ(got.pose_faces, want.pose_faces) << "the test graph's people stand still, frame " << i;
    EXPECT_EQ(got.plates, want.plates) << "frame " << i;
    // A face the cascade finds on a carried frame and on both key frames
    // around it is blurred by a box lying mostly on it: the tolerance of
    // carrying boxes. One it finds on neither (a find of a frame or two, mostly
    // false here) is not blurred there.
    const std::size_t before = i / interval * interval;
    const std::size_t after = std::min(before + interval, every.reports.size() - 1);
    const auto found_on = [&](std::size_t frame, const cv::Rect& face) {
      for (const cv::Rect& box : every.reports[frame].cascade_faces)
        if (overlap(face, box) >= kSameObjectOverlap) return true;
      return false;
    };
    for (const cv::Rect& face : want.cascade_faces) {
      double best = 0;
      for (const cv::Rect& box : got.cascade_faces) best = std::max(best, overlap(face, box));
      if (found_on(before, face) && found_on(after, face)) {
        EXPECT_GE(best, 0.5) << "frame " << i << " face " << face;
        ++faces_checked;
      } else {
        ++flickers;
      }
    }
  }
  EXPECT_LE(flickers, faces_checked / 5) << "finds of single frames are the exception";
  EXPECT_GT(carried, 10) << "most frames between key frames are carried";
  EXPECT_GT(faces_checked, 10);
}

TEST(VideoBlurring, AFaceThatComesBetweenKeyFramesHasEveryFrameBetweenThemDetected) {
  // Twelve frames at 30 a second (key frames 0 and 10, the last is 11): a
  // grey field, then from frame 4 on a face the cascade finds.
  FrameBlurrer blurrer(fixture_files());
  cv::Mat face_picture;
  {
    process::Command grab;
    testkit::TempDir dir("bexlo-video-blur-face");
    grab.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", "1", "-i", kFacesClip.string(), "-frames:v", "1",
                 (dir.path() / "face.ppm").string()};
    grab.output = process::Output::Combined;
    ASSERT_TRUE(process::run(grab).ok());
    face_picture = cv::imread((dir.path() / "face.ppm").string());
    ASSERT_FALSE(face_picture.empty());
    cv::cvtColor(face_picture, face_picture, cv::COLOR_BGR2RGB);
  }
  FrameReport alone;
  cv::Mat probe = face_picture.clone();
  blurrer.process_frame(probe, &alone);
  ASSERT_FALSE(alone.cascade_faces.empty()) << "the sample frame shows a face the cascade finds";

  VideoBlurrer video(blurrer.team(2), 30);
  std::map<std::int64_t, FrameOutcome> outcomes;
  video.on_outcome = [&](const FrameOutcome& outcome) { outcomes[outcome.index] = outcome; };
  int emitted = 0;
  const VideoBlurrer::Emit emit = [&](const cv::Mat&) { ++emitted; };
  const cv::Mat grey(face_picture.size(), CV_8UC3, cv::Scalar(128, 128, 128));
  for (int i = 0; i < 12; ++i) video.push((i < 4 ? grey : face_picture).clone(), emit);
  video.finish(emit);
  EXPECT_EQ(emitted, 12);
  ASSERT_EQ(outcomes.size(), 12u);
  for (int i = 1; i < 10; ++i) {
    EXPECT_TRUE(outcomes[i].detected) << "frame " << i;
    EXPECT_EQ(outcomes[i].report.cascade_faces.empty(), i < 4) << "frame " << i;
  }
  EXPECT_FALSE(outcomes[10].report.cascade_faces.empty());
}

}  // namespace
}  // namespace bexlo::tools::blur
