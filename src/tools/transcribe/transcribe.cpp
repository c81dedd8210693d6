#include "tools/transcribe/transcribe.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "speech/whisper.h"
#include "worker/download_progress.h"
#include "worker/inputs.h"
#include "core/files.h"

namespace bexlo::tools::transcribe {

namespace {

// The temporary WAV goes whatever happens.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) log::warn("could not remove {}: {}", path.string(), ec.message());
  }
};

std::string read_transcript(const std::filesystem::path& path) {
  const auto bytes = files::try_read_file(path);
  if (!bytes) return "";
  return std::string(text::trim(speech::utf8_text(*bytes)));
}

}  // namespace

std::string base_name(const std::string& filename) { return std::filesystem::path(filename).stem().string(); }

std::vector<std::string> whisper_arguments(int threads, const std::filesystem::path& model,
                                           const std::filesystem::path& wav, const std::filesystem::path& out_base,
                                           const std::string& language) {
  return {"-t", std::to_string(threads), "-m", model.string(), "-f", wav.string(), "-otxt", "-of", out_base.string(),
          // No text carried from one window to the next, so a repetition
          // cannot spread.
          "-mc", "0", "-sns",
          // Entropy above this counts as a failed window and triggers the
          // temperature fallback.
          "-et", "2.2", "-l", speech::language_code(language)};
}

Json process_transcription(const std::string& filename, const std::string& language,
                           const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
                           const worker::TaskCall* call) {
  const auto input = worker::existing_input(inputs_dir, filename);
  const auto program = speech::whisper_cli();
  std::error_code ec;
  if (!std::filesystem::exists(program, ec))
    throw std::runtime_error("Bundled whisper-cli is missing: " + program.string());

  const auto model = speech::resolve_model_path(worker::download_reporter(speech::kModelFile, call));

  const std::string base = base_name(filename);
  const auto wav = inputs_dir / (base + "_16k.wav");
  const auto out_base = outputs_dir / base;
  const auto transcript = outputs_dir / (base + ".txt");
  RemoveOnExit remove_wav{wav};
  std::filesystem::create_directories(outputs_dir);
  // Whatever is read back must be this run's.
  std::filesystem::remove(transcript, ec);

  const auto arguments = whisper_arguments(settings::cpu_threads(), model, wav, out_base, language);
  try {
    speech::to_wav16k(input, wav);
    std::string line = "whisper-cli";
    for (const auto& argument : arguments) line += " " + argument;
    log::info("{}", line);
    speech::run_whisper_cli(arguments);
  } catch (const speech::ProgramFailed& e) {
    throw std::runtime_error(std::string("Transcription failed: ") + e.what());
  }

  return Json{{"output_file", base + ".txt"}, {"full_text", read_transcript(transcript)}, {"status", "SUCCESS"}};
}

}  // namespace bexlo::tools::transcribe
