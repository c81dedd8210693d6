#pragma once
// Videos as a stream of raw RGB frames through the ffmpeg and ffprobe
// programs: one process decodes into a pipe, the caller changes each frame,
// another process encodes from a pipe. Only one frame is ever held.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>

namespace bexlo::tools::blur {

struct VideoInfo {
  int width = 0;  // as decoded, after the stream rotation
  int height = 0;
  std::string frame_rate;              // "30000/1001": decoded and encoded at this rate
  double fps = 0;                      // the same as a number
  std::optional<std::int64_t> frames;  // known, or estimated from the duration
  bool has_audio = false;
};

// Reads the first video stream facts with ffprobe; throws std::runtime_error
// with the reason ffprobe gives when the file holds no readable video.
VideoInfo probe_video(const std::filesystem::path& video);

struct StreamOptions {
  std::filesystem::path staged_audio;          // where the audio track waits while the frames are made
  std::string container;                       // the muxer: "mp4", "mov" or "avi"
  std::function<void(const VideoInfo& info)> on_start;  // before the first frame
  std::function<void(cv::Mat& rgb)> on_frame;            // changes each frame in place
  // Instead of on_frame, for work that finishes frames later than it takes
  // them: take_frame gets each frame (a buffer of its own) and hands the
  // frames that are finished, in order, to `emit`; end_frames hands the rest.
  using Emit = std::function<void(const cv::Mat& rgb)>;
  std::function<void(cv::Mat rgb, const Emit& emit)> take_frame;
  std::function<void(const Emit& emit)> end_frames;
  std::function<void(std::int64_t done, std::int64_t total)> on_progress;  // about once a second
};

// Decodes `input`, passes every frame through on_frame and encodes the frames
// with H.264 (libx264, 4:2:0) at the input frame rate into `output`, with
// the first audio track of the input as AAC when there is one. The audio is
// staged in options.staged_audio, which is removed whatever happens. Returns
// the number of frames written; throws std::runtime_error with the reason
// the programs give on failure, leaving no output behind.
std::int64_t transform_video(const std::filesystem::path& input, const std::filesystem::path& output,
                             const StreamOptions& options);

}  // namespace bexlo::tools::blur
