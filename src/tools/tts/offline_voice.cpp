#include "tools/tts/offline_voice.h"

#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/limits.h"
#include "core/process.h"
#include "core/text.h"

namespace bexlo::tools::tts {
namespace {

namespace fs = std::filesystem;

struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

void run_step(const std::string& what, process::Command command) {
  // Both programs stream: their needs do not grow with the text.
  command.memory_limit = limits::program_memory(0, 0);
  const process::Result result = process::run(command);
  if (!result.started)
    throw std::runtime_error("The offline voice needs " + command.argv.front() +
                             ", which could not be started: " + result.error);
  if (!result.ok()) {
    const std::string_view said = text::trim(result.output);
    throw std::runtime_error("The offline voice failed while " + what + ": " +
                             (said.empty() ? result.error : std::string(said)));
  }
}

}  // namespace

void synthesize_offline(const std::string& text, const Voice& voice, const fs::path& output,
                        const OfflineVoiceConfig& config) {
  const RemovedAtEnd wav{config.work_dir / ("bexlo-tts-" + uuid_v4() + ".wav")};
  process::Command speak;
  // The text goes in on standard input, so no length limit of the command
  // line applies and no text can read as an option.
  speak.argv = {config.espeak, "-v", voice.offline_voice, "-b", "1", "-w", wav.path.string(), "--stdin"};
  speak.stdin_data = text;
  speak.time_limit = config.time_limit;
  run_step("speaking the text", speak);
  if (!fs::is_regular_file(wav.path) || fs::file_size(wav.path) == 0)
    throw std::runtime_error("The offline voice failed while speaking the text: espeak-ng wrote no audio.");

  produce_file_atomically(output, [&](const fs::path& part) {
    process::Command encode;
    encode.argv = {config.ffmpeg,     "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                   wav.path.string(), "-codec:a", "libmp3lame",   "-q:a",      "4",     "-f", "mp3",
                   part.string()};
    encode.time_limit = config.time_limit;
    run_step("encoding the MP3", encode);
  });
}

}  // namespace bexlo::tools::tts
