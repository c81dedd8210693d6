#pragma once
// File transcription: an uploaded audio or video file to plain text with
// whisper.cpp's command-line program and the shared recognition model.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace bexlo::worker {
class TaskCall;
}

namespace bexlo::tools::transcribe {

// The stored name without its last extension ("abc.tar.gz" gives "abc.tar").
std::string base_name(const std::string& filename);

// whisper-cli's arguments for one run, in the order it is given them.
std::vector<std::string> whisper_arguments(int threads, const std::filesystem::path& model,
                                           const std::filesystem::path& wav, const std::filesystem::path& out_base,
                                           const std::string& language);

// The task: inputs/<filename> through a temporary inputs/<base>_16k.wav
// (removed on every path) to outputs/<base>.txt; the result record
// {"output_file", "full_text", "status": "SUCCESS"}. `call` (may be null)
// shows a model download as the task's progress. Throws std::runtime_error
// with the message the user sees.
Json process_transcription(const std::string& filename, const std::string& language,
                           const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
                           const worker::TaskCall* call = nullptr);

}  // namespace bexlo::tools::transcribe
