#pragma once
// Audio made by FFmpeg for the speech tests: tones, silence and a clip in
// another container, written where the test asks.
#include <filesystem>
#include <string>

namespace bexlo::testkit {

// FFmpeg's lavfi source `source` (e.g. "sine=frequency=440:duration=2") into
// `out`, in the container `format` ("wav", "ogg", ...). Fails the test when
// FFmpeg does.
void make_audio(const std::filesystem::path& out, const std::string& source, const std::string& format = "wav");

// The sample rate, channels and bits per sample of a WAV file's format chunk.
struct WavFormat {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  int pcm = 0;  // 1 for integer PCM
};
WavFormat wav_format(const std::filesystem::path& wav);

}  // namespace bexlo::testkit
