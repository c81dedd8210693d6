#pragma once
// whisper-server's command line.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::whisper_server {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string model = "models/ggml-base.en.bin";
  std::string language = "en";  // "auto" detects it
  int threads = 4;
  int best_of = 2;
  int beam_size = -1;  // -1: greedy decoding
  int max_tokens = 0;  // per segment, 0 - no limit
  bool no_fallback = false;
  int audio_ctx = 0;       // 0: the model's own
  bool flash_attn = true;  // -nfa turns it off
  bool suppress_nst = false;
  bool no_timestamps = false;
  bool translate = false;
  // Voice-activity detection before recognition.
  bool vad = false;
  std::string vad_model;
  float vad_threshold = 0.5f;
  int vad_min_speech_ms = 250;
  int vad_min_silence_ms = 100;
  int vad_speech_pad_ms = 30;
  float vad_max_speech_s = 0.0f;  // 0: no limit
  float vad_samples_overlap = 0.1f;
};

struct UsageError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// nullopt for -h/--help. Throws UsageError naming the bad option.
std::optional<Options> parse_options(const std::vector<std::string>& args);
std::string help_text(const std::string& program);

}  // namespace bexlo::whisper_server
