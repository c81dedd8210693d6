#include "whisper_server/wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace bexlo::whisper_server {

namespace {

std::uint32_t le(std::string_view in, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

float sample_at(const char* p, int bits, bool is_float) {
  if (is_float) {
    float value;
    std::memcpy(&value, p, 4);
    return std::isfinite(value) ? value : 0.0f;
  }
  switch (bits) {
    case 8:
      return (static_cast<unsigned char>(p[0]) - 128) / 128.0f;
    case 16: {
      std::int16_t value;
      std::memcpy(&value, p, 2);
      return value / 32768.0f;
    }
    case 24: {
      std::int32_t value = static_cast<std::int32_t>(le(std::string_view(p, 3), 0, 3) << 8) >> 8;
      return value / 8388608.0f;
    }
    default: {
      std::int32_t value;
      std::memcpy(&value, p, 4);
      return static_cast<float>(value / 2147483648.0);
    }
  }
}

// Linear interpolation; the speech band lies far below either Nyquist limit.
std::vector<float> to_16k(std::vector<float> samples, std::uint32_t rate) {
  if (rate == kSampleRate || samples.empty()) return samples;
  const double step = static_cast<double>(rate) / kSampleRate;
  const auto count = static_cast<std::size_t>(std::floor((samples.size() - 1) / step)) + 1;
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double at = i * step;
    const auto left = static_cast<std::size_t>(at);
    const double fraction = at - left;
    const float next = left + 1 < samples.size() ? samples[left + 1] : samples[left];
    out[i] = static_cast<float>(samples[left] * (1.0 - fraction) + next * fraction);
  }
  return out;
}

}  // namespace

std::vector<float> decode_wav(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    throw WavError("the file is not a WAV file (no RIFF/WAVE header)");
  std::uint32_t format = 0, channels = 0, rate = 0, bits = 0, block = 0;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(at, 4);
    const std::uint32_t size = le(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > bytes.size()) throw WavError("the WAV format block is cut short");
      format = le(bytes, body, 2);
      channels = le(bytes, body + 2, 2);
      rate = le(bytes, body + 4, 4);
      block = le(bytes, body + 12, 2);
      bits = le(bytes, body + 14, 2);
      if (format == 0xFFFE) {  // extensible: the real format opens the sub-format GUID
        if (size < 40 || body + 26 > bytes.size()) throw WavError("the WAV format block is cut short");
        format = le(bytes, body + 24, 2);
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) throw WavError("the WAV file has no format block before its data");
      const bool is_float = format == 3;
      if (!(format == 1 || (is_float && bits == 32)))
        throw WavError("unsupported WAV encoding " + std::to_string(format) + " (PCM or 32-bit float expected)");
      if (!is_float && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        throw WavError("unsupported WAV sample size of " + std::to_string(bits) + " bits");
      if (channels == 0 || rate == 0 || block != channels * (bits / 8))
        throw WavError("the WAV format block is inconsistent");
      if (rate < 1000 || rate > 384000) throw WavError("unsupported WAV sample rate " + std::to_string(rate));
      // A streamed header may claim more than was written: use what is there.
      const std::size_t present = std::min<std::size_t>(size, bytes.size() - body);
      const std::size_t frames = present / block;
      std::vector<float> mono(frames);
      const std::size_t width = bits / 8;
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c)
          sum += sample_at(bytes.data() + body + f * block + c * width, bits, is_float);
        mono[f] = sum / channels;
      }
      return to_16k(std::move(mono), rate);
    }
    at = body + size + (size & 1);
  }
  throw WavError("the WAV file has no data block");
}

}  // namespace bexlo::whisper_server
