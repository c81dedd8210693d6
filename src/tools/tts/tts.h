#pragma once
// The speech synthesis task: text from a file or pasted, one voice, one MP3.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "tools/tts/offline_voice.h"
#include "tools/tts/voice_service.h"

namespace bexlo::tools::tts {

struct TtsRequest {
  std::optional<std::string> filename;  // a stored name in the inputs folder
  std::string voice_name;               // a display name of the voice table
  std::optional<std::string> raw_text;  // used when there is no file
};

struct TtsSetup {
  std::filesystem::path inputs;
  std::filesystem::path outputs;
  ServiceConfig service;
  bool offline_only = false;  // never call the online service
  OfflineVoiceConfig offline;
  std::function<void(const std::string&)> progress;  // a step to show, may be empty
  std::string task_id;                               // names the output of a pasted text
};

// Reads the text, speaks it with the online voice (the offline one when the
// service cannot be reached or offline_only is set) and writes
// "<input name without extension>_tts.mp3", or "text_<task id>_tts.mp3" for
// pasted text (a fresh id when the task's cannot stand in a file name), into
// outputs. Returns {"output_file", "status": "Success", "engine":
// "online" | "offline", "voice"} and, for the offline voice,
// "offline_reason": "unreachable" | "setting". Throws std::runtime_error with
// the user's message ("Input file not found: ...", "No text found to read.",
// the service's failure).
Json process_tts(const TtsRequest& request, const TtsSetup& setup);

// The name of the output file for a stored input name, or for the pasted
// text of task `task_id`.
std::string output_name(const std::optional<std::string>& filename, const std::string& task_id);

// The text as spoken: invalid UTF-8 as U+FFFD, control characters other
// than line breaks and tabs as spaces.
std::string speakable(const std::string& text);

}  // namespace bexlo::tools::tts
