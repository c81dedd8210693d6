#pragma once
// Blurring of a video's frames at a useful speed. The detectors (pose model,
// face cascade, vehicle model and plate cascade) cost far more per frame than
// decoding and encoding it, so they do not run on every frame:
//
// - Key frames, a third of a second apart, get the full frame processing.
//   They are detected on several threads at once, one detector set each.
// - The frames between two key frames take their boxes from the key frames:
//   where both key frames found the same boxes (every box of one matched by
//   a box of the same stage in the other), each box is interpolated between
//   its two positions. Where they disagree (a face or plate appears, leaves
//   or jumps) or the picture changes too much (a cut, a fast pan), motion
//   demands a look at every frame, and each frame between them gets the full
//   frame processing too.
//
// So every key frame, and every frame where the detections change, is blurred
// exactly as an image would be; the others get boxes within the movement
// between their key frames. At most (threads + 1) key intervals of frames,
// and about kHeldBytes, are held at a time.
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "tools/blur/frame_blur.h"

namespace bexlo::tools::blur {

// Seconds between key frames: at 30 frames a second, every tenth frame.
inline constexpr double kKeySeconds = 1.0 / 3.0;
// Two boxes of one stage in neighbouring key frames are one object when
// they overlap at least this much (intersection over union).
inline constexpr double kSameObjectOverlap = 0.3;
// A frame between key frames whose 1/8 grey picture differs on average by more
// than this many levels from the blend of its key frames' pictures is not
// covered by their boxes (a cut, a flash, a fast pan).
inline constexpr double kPictureChange = 8.0;

// About this many bytes of frames are held while key frames are detected
// (but always one interval and its closing key frame).
inline constexpr std::size_t kHeldBytes = std::size_t{256} << 20;

// The frames from one key frame to the next: 1 detects every frame.
int key_interval(double fps);

// Boxes of one stage matched one to one between two key frames, best overlap
// first; none when a box of either side has no partner of at least
// kSameObjectOverlap.
std::optional<std::vector<std::pair<cv::Rect, cv::Rect>>> match_boxes(const std::vector<cv::Rect>& from,
                                                                      const std::vector<cv::Rect>& to);
// The box a fraction `t` (0 to 1) of the way from `from` to `to`, rounded.
cv::Rect interpolate(const cv::Rect& from, const cv::Rect& to, double t);

// What the video blurrer did to one frame, for tests and the benchmark.
struct FrameOutcome {
  std::int64_t index = 0;
  bool detected = false;  // the full frame processing ran on it
  FrameReport report;     // the boxes blurred (vehicles only where detected)
};

class VideoBlurrer {
 public:
  // `blurrers` hold one detector set per thread (at least one), all loaded
  // from the same files; the video blurrer borrows them.
  VideoBlurrer(std::vector<FrameBlurrer*> blurrers, double fps);
  ~VideoBlurrer();
  VideoBlurrer(const VideoBlurrer&) = delete;
  VideoBlurrer& operator=(const VideoBlurrer&) = delete;

  using Emit = std::function<void(const cv::Mat& rgb)>;
  // Takes the next decoded RGB frame; emits, in order, every frame that is
  // finished by now. A detector's failure is thrown here or by finish().
  void push(cv::Mat rgb, const Emit& emit);
  // End of the video: emits the remaining frames.
  void finish(const Emit& emit);

  // Called for every emitted frame, before it is emitted.
  std::function<void(const FrameOutcome&)> on_outcome;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::blur
