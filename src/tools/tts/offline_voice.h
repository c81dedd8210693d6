#pragma once
// The offline voice: Debian's espeak-ng speaks the text into a WAV file and
// FFmpeg encodes it to MP3. It keeps the tool useful without the online
// service; it sounds robotic next to the neural voices.
#include <chrono>
#include <filesystem>
#include <string>

#include "tools/tts/voices.h"

namespace bexlo::tools::tts {

struct OfflineVoiceConfig {
  std::string espeak = "espeak-ng";
  std::string ffmpeg = "ffmpeg";
  std::chrono::milliseconds time_limit{std::chrono::minutes(30)};           // per program run
  std::filesystem::path work_dir = std::filesystem::temp_directory_path();  // holds the WAV while it exists
};

// Speaks `text` with voice.offline_voice and writes the MP3 to `output`
// through a part file of its own; the WAV lives in work_dir and is removed on every path. Throws std::runtime_error naming
// the program and its own message when a step fails.
void synthesize_offline(const std::string& text, const Voice& voice, const std::filesystem::path& output,
                        const OfflineVoiceConfig& config = {});

}  // namespace bexlo::tools::tts
