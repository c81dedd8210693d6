#pragma once
// The programs the task runs to hear speech: FFmpeg for the 16 kHz WAV and
// whisper.cpp's command-line program, found where the settings say.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::tools::video_translate {

// BEXLO_WHISPER_BIN, /opt/bexlo-whisper/bin: whisper-cli and its back ends.
std::filesystem::path whisper_bin_dir();
// BEXLO_WHISPER_DIR, /whisper.cpp: the working directory of each run.
std::filesystem::path whisper_work_dir();
// BEXLO_SPEECH_MODELS, /opt/bexlo-models.
std::filesystem::path speech_models_dir();
std::filesystem::path whisper_cli();  // whisper_bin_dir() / "whisper-cli"

// Points GGML_BACKEND_PATH and LD_LIBRARY_PATH at whisper_bin_dir() for the
// whole process, so the program finds the back ends built beside it.
void prepare_process_env();

// A program that ended badly; what() is what it wrote (standard output and
// error), or the command and its exit status when it wrote nothing.
struct ProgramFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ffmpeg -y -i <in> -ar 16000 -ac 1 -c:a pcm_s16le <wav>, output captured.
void to_wav16k(const std::filesystem::path& in, const std::filesystem::path& wav);
// whisper-cli with `args` from whisper_work_dir(); returns what it wrote
// (its log, where the detected language stands).
std::string run_whisper_cli(const std::vector<std::string>& args);

}  // namespace bexlo::tools::video_translate
