#pragma once
// Short test clips made with ffmpeg's lavfi sources, and what ffprobe says
// about a file, for the video tools' tests.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace bexlo::testing::video {

// A clip's make-up, set in a chain: Clip().width(320).seconds(0.5).
// Sound is a tone at sample_rate (none when unset); colour, when given, is
// a plain picture instead of the test pattern.
struct Clip {
  int width_ = 160;
  int height_ = 120;
  std::string rate_ = "25";
  double seconds_ = 0.4;
  std::string video_codec_ = "libx264";
  std::string pix_fmt_ = "yuv420p";
  std::optional<int> sample_rate_ = 44100;
  int channels_ = 2;
  std::string audio_codec_ = "aac";
  std::string colour_ = "";

  Clip& width(int value) {
    width_ = std::move(value);
    return *this;
  }
  Clip& height(int value) {
    height_ = std::move(value);
    return *this;
  }
  Clip& rate(std::string value) {
    rate_ = std::move(value);
    return *this;
  }
  Clip& seconds(double value) {
    seconds_ = std::move(value);
    return *this;
  }
  Clip& video_codec(std::string value) {
    video_codec_ = std::move(value);
    return *this;
  }
  Clip& pix_fmt(std::string value) {
    pix_fmt_ = std::move(value);
    return *this;
  }
  Clip& sample_rate(std::optional<int> value) {
    sample_rate_ = std::move(value);
    return *this;
  }
  Clip& channels(int value) {
    channels_ = std::move(value);
    return *this;
  }
  Clip& audio_codec(std::string value) {
    audio_codec_ = std::move(value);
    return *this;
  }
  Clip& colour(std::string value) {
    colour_ = std::move(value);
    return *this;
  }
};

// Writes the clip; the container follows the file's extension. Fails the
// calling test (and returns false) when ffmpeg refuses.
bool make_clip(const std::filesystem::path& file, const Clip& clip = Clip());

// One value of the first stream matching `selector` ("v:0", "a:0"), e.g.
// "codec_name", "width", "duration"; "" when there is none.
std::string stream_value(const std::filesystem::path& file, const std::string& selector, const std::string& entry);
double duration_seconds(const std::filesystem::path& file);

// What ffmpeg reports while decoding the whole file ("" when it plays cleanly).
std::string decode_errors(const std::filesystem::path& file);

// The luma of the picture at `seconds` (grey, one byte a pixel, row by row).
std::string grey_frame(const std::filesystem::path& file, double seconds);

}  // namespace bexlo::testing::video
