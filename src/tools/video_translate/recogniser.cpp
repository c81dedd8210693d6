#include "tools/video_translate/recogniser.h"

#include <cstdlib>
#include <optional>
#include <system_error>

#include "core/process.h"
#include "core/settings.h"

namespace bexlo::tools::video_translate {
namespace {

namespace fs = std::filesystem;

std::string command_text(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Runs `argv` and returns what it wrote. The runner captures standard
// error together with standard output, in the order written; the
// recogniser's log (and its errors) are in there.
std::string run_captured(const std::vector<std::string>& argv, const std::optional<fs::path>& working_dir) {
  process::Command command;
  command.argv = argv;
  command.working_dir = working_dir;
  command.output = process::Output::Combined;
  const auto ran = process::run(command);
  if (!ran.ok()) {
    const bool said = ran.output.find_first_not_of(" \t\r\n") != std::string::npos;
    throw ProgramFailed(said ? ran.output : "command " + command_text(argv) + " ended: " + ran.error);
  }
  return ran.output;
}

}  // namespace

fs::path whisper_bin_dir() { return settings::env_or("BEXLO_WHISPER_BIN", "/opt/bexlo-whisper/bin"); }
fs::path whisper_work_dir() { return settings::env_or("BEXLO_WHISPER_DIR", "/whisper.cpp"); }
fs::path speech_models_dir() { return settings::env_or("BEXLO_SPEECH_MODELS", "/opt/bexlo-models"); }
fs::path whisper_cli() { return whisper_bin_dir() / "whisper-cli"; }

void prepare_process_env() {
  const std::string bin = whisper_bin_dir().string();
  ::setenv("GGML_BACKEND_PATH", bin.c_str(), 1);
  ::setenv("LD_LIBRARY_PATH", bin.c_str(), 1);
}

void to_wav16k(const fs::path& in, const fs::path& wav) {
  run_captured({"ffmpeg", "-y", "-i", in.string(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le", wav.string()},
               std::nullopt);
}

std::string run_whisper_cli(const std::vector<std::string>& args) {
  std::vector<std::string> argv{whisper_cli().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::error_code ec;
  const fs::path dir = whisper_work_dir();
  // A missing working folder (a native install without the source tree)
  // leaves the run where the worker stands rather than failing it.
  return run_captured(argv, fs::is_directory(dir, ec) ? std::optional<fs::path>(dir) : std::nullopt);
}

}  // namespace bexlo::tools::video_translate
