#pragma once
// WAV files as the recogniser takes them: 16 kHz mono samples in [-1, 1].
#include <stdexcept>
#include <string_view>
#include <vector>

namespace bexlo::whisper_server {

inline constexpr int kSampleRate = 16000;

struct WavError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// PCM of 8, 16, 24 or 32 bits or 32-bit float (plain or extensible), any
// channel count (mixed to mono) and any rate (converted to 16 kHz). Throws
// WavError saying what is wrong with the file.
std::vector<float> decode_wav(std::string_view bytes);

}  // namespace bexlo::whisper_server
