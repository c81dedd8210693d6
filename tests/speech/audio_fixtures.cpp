#include "audio_fixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "core/process.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {

void make_audio(const std::filesystem::path& out, const std::string& source, const std::string& format) {
  process::Command command;
  command.argv = {"ffmpeg", "-y",   "-hide_banner", "-loglevel", "error", "-f",   "lavfi",
                  "-i",     source, "-ac",          "2",         "-f",    format, out.string()};
  command.time_limit = std::chrono::seconds(60);
  const auto result = process::run(command);
  ASSERT_TRUE(result.ok()) << result.error << "\n" << result.output;
}

WavFormat wav_format(const std::filesystem::path& wav) {
  const std::string bytes = read_file(wav);
  WavFormat format;
  // RIFF header, then chunks: find "fmt ".
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "fmt ") == 0 && at + 8 + 16 <= bytes.size()) {
      const char* f = bytes.data() + at + 8;
      std::uint16_t tag = 0, channels = 0, bits = 0;
      std::uint32_t rate = 0;
      std::memcpy(&tag, f, 2);
      std::memcpy(&channels, f + 2, 2);
      std::memcpy(&rate, f + 4, 4);
      std::memcpy(&bits, f + 14, 2);
      format = {static_cast<int>(rate), channels, bits, tag};
      break;
    }
    at += 8 + size + (size & 1);
  }
  return format;
}

}  // namespace bexlo::testkit
