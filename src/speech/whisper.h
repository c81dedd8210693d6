#pragma once
// The speech layer: whisper.cpp's command-line program and FFmpeg, run as
// programs (no whisper or ggml library is linked), and the recognition model
// every speech tool shares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/download.h"

namespace bexlo::speech {

// Whisper large-v3-turbo quantised to Q5_0: the file in the speech models
// folder, or the same file from whisper.cpp's model repository on the hub.
inline constexpr const char* kModelFile = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr const char* kModelRepo = "ggerganov/whisper.cpp";
// A local copy below this size is a cut-short extraction, never used.
inline constexpr std::uintmax_t kMinimumModelBytes = 500'000'000;
inline constexpr const char* kModelFallbackMessage =
    "Bundled Whisper model is missing or incomplete; checking the persistent Hugging Face cache...";

// Sets GGML_BACKEND_PATH and LD_LIBRARY_PATH to whisper_bin_dir() for the
// whole process, so the programs it starts find the processor back ends and
// libraries built beside them; call first in main.
void prepare_process_env();

std::filesystem::path whisper_cli();  // whisper_bin_dir() / "whisper-cli"

// "Turkish" -> "tr", "English" -> "en", anything else -> "auto"
std::string language_code(const std::string& language);

// speech_models_dir() / kModelFile, whether or not it is there.
std::filesystem::path local_model_path();

// The local model when it is a regular file of at least kMinimumModelBytes,
// else (after logging kModelFallbackMessage) the hub copy, fetched into the
// hub cache when missing (a fetched file that is not a model never gets its
// name). on_progress feeds the worker's download reporter. Throws
// std::runtime_error with the fetch's error, or naming a cached file that is
// not a model.
std::filesystem::path resolve_model_path(std::function<void(const download::Progress&)> on_progress = {});

// Throws std::runtime_error naming the file when it is not a whisper.cpp
// model (too short to hold the header, or not starting with its magic).
void check_model_file(const std::filesystem::path& path);

// A program that could not start or ended badly. what(): its standard error
// as UTF-8, or, when that is empty, "command <argv> exited with status N"
// (or how else it ended).
struct ProgramFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ffmpeg -y -i <in> -ar 16000 -ac 1 -c:a pcm_s16le <wav>, output captured;
// throws ProgramFailed.
void to_wav16k(const std::filesystem::path& in, const std::filesystem::path& wav);

// Runs whisper-cli with the given arguments from whisper_work_dir(); throws
// ProgramFailed on a non-zero status; returns its standard error (the log,
// where the detected language stands).
std::string run_whisper_cli(const std::vector<std::string>& args);

// Bytes as UTF-8 text: malformed sequences become U+FFFD and control
// characters other than line feeds are dropped, so lines stay lines.
std::string utf8_text(std::string_view bytes);

}  // namespace bexlo::speech
