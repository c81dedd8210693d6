// The offline voice's seconds of speech per second of work, through our
// code (synthesize_offline: espeak-ng to WAV, FFmpeg to MP3, through a .part
// file) against the same two programs run bare in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process.h"
#include "tools/tts/offline_voice.h"
#include "tools/tts/voices.h"

namespace fs = std::filesystem;
using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void run(const std::vector<std::string>& argv, const std::optional<std::string>& input = std::nullopt) {
  process::Command command;
  command.argv = argv;
  command.stdin_data = input;
  const auto result = process::run(command);
  if (!result.ok()) throw std::runtime_error(argv.front() + ": " + result.error + " " + result.output);
}

double duration_of(const fs::path& mp3) {
  process::Command probe;
  probe.argv = {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", mp3.string()};
  probe.output = process::Output::Stdout;
  const auto result = process::run(probe);
  return result.ok() ? std::stod(result.output) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / "bexlo-bench-tts";
  fs::create_directories(dir);
  std::string text;
  for (int i = 0; i < 40; ++i)
    text += "Bugün hava çok güzel, parkta yürüyüş yapmak için harika bir gün. Akşam arkadaşlarla buluşacağız. ";
  const tools::tts::Voice& voice = tools::tts::voice_for("Ahmet (Turkish - Male)");
  tools::tts::OfflineVoiceConfig config;
  config.work_dir = dir;

  double ours = 0, bare = 0, speech = 0;
  for (int i = 0; i < repetitions; ++i) {
    auto start = Clock::now();
    run({"espeak-ng", "-v", voice.offline_voice, "-b", "1", "-w", (dir / "bare.wav").string(), "--stdin"}, text);
    run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", (dir / "bare.wav").string(),
         "-codec:a", "libmp3lame", "-q:a", "4", "-f", "mp3", (dir / "bare.mp3").string()});
    bare += seconds_since(start);

    start = Clock::now();
    tools::tts::synthesize_offline(text, voice, dir / "ours.mp3", config);
    ours += seconds_since(start);
    speech += duration_of(dir / "ours.mp3");
  }
  std::printf("text: %zu bytes, %d runs, %.1f s of speech per run\n", text.size(), repetitions, speech / repetitions);
  std::printf("offline voice: %.1f s of speech per second of work (bare espeak-ng + ffmpeg: %.1f)\n", speech / ours,
              speech / bare);
  std::printf("ratio ours / bare (wall time): %.3f\n", ours / bare);
  fs::remove_all(dir);
  return 0;
}
