#include "clips.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "core/process.h"

namespace bexlo::testing::video {
namespace {

process::Result run(std::vector<std::string> argv, process::Output output = process::Output::Combined) {
  process::Command command;
  command.argv = std::move(argv);
  command.output = output;
  command.time_limit = std::chrono::seconds(60);
  return process::run(command);
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool make_clip(const std::filesystem::path& file, const Clip& clip) {
  const std::string size = std::to_string(clip.width_) + "x" + std::to_string(clip.height_);
  const std::string picture = clip.colour_.empty()
                                  ? "testsrc=size=" + size + ":rate=" + clip.rate_
                                  : "color=c=" + clip.colour_ + ":size=" + size + ":rate=" + clip.rate_;
  // Video codec "none": sound only.
  const bool picture_wanted = clip.video_codec_ != "none";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (picture_wanted) argv.insert(argv.end(), {"-f", "lavfi", "-i", picture});
  if (clip.sample_rate_) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(*clip.sample_rate_)});
  }
  argv.insert(argv.end(), {"-t", number(clip.seconds_)});
  if (picture_wanted) argv.insert(argv.end(), {"-c:v", clip.video_codec_, "-pix_fmt", clip.pix_fmt_});
  if (clip.video_codec_ == "libx264") argv.insert(argv.end(), {"-preset", "ultrafast"});
  if (clip.video_codec_ == "libvpx-vp9") argv.insert(argv.end(), {"-deadline", "realtime", "-cpu-used", "8"});
  if (clip.sample_rate_) {
    argv.insert(argv.end(), {"-c:a", clip.audio_codec_, "-ac", std::to_string(clip.channels_)});
  }
  argv.push_back(file.string());
  const process::Result result = run(argv);
  EXPECT_TRUE(result.ok()) << "ffmpeg could not make " << file << ": " << result.output;
  return result.ok();
}

std::string stream_value(const std::filesystem::path& file, const std::string& selector, const std::string& entry) {
  const process::Result result = run({"ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                                      "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1", file.string()},
                                     process::Output::Stdout);
  return result.ok() ? trimmed(result.output) : "";
}

double duration_seconds(const std::filesystem::path& file) {
  const process::Result result = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                      "default=noprint_wrappers=1:nokey=1", file.string()},
                                     process::Output::Stdout);
  try {
    return result.ok() ? std::stod(result.output) : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

std::string decode_errors(const std::filesystem::path& file) {
  const process::Result result = run({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  return result.ok() ? result.output : result.error + ": " + result.output;
}

std::string grey_frame(const std::filesystem::path& file, double seconds) {
  const process::Result result = run({"ffmpeg", "-v", "error", "-ss", number(seconds), "-i", file.string(), "-frames:v",
                                      "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                     process::Output::Stdout);
  return result.ok() ? result.output : "";
}

}  // namespace bexlo::testing::video
