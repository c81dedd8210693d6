// The live service (bexlo-live, as the runtime starts it) on published
// models: our whisper-server with the converted Whisper small and the
// converted Silero voice-activity model, a start-up broadcast of Turkish
// speech served over loopback, and the finals its pipeline writes to the
// transcript. The stream is speech between stretches of silence, so the
// voice-activity model decides what reaches the recogniser.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "live/settings.h"
#include "live/whisper_server.h"
#include "model_testing.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using models_testing::fixture;
namespace fs = std::filesystem;

const char* kSpoken = "Merhaba. Nasılsınız? Teşekkür ederim.";

std::string silence(double seconds) { return std::string(static_cast<std::size_t>(seconds * 16000) * 2, '\0'); }

// The PCM samples of a 16 kHz mono 16-bit WAV that ffmpeg wrote.
std::string pcm_of(const fs::path& wav) {
  const std::string bytes = models_testing::read_text(wav);
  const auto data = bytes.find("data");
  if (data == std::string::npos) throw std::runtime_error("no data chunk in " + wav.string());
  return bytes.substr(data + 8);
}

// The lines of a file that exists, or none.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

TEST(LiveModel, TranscribesABroadcastServedOverLoopbackWithTheVoiceActivityModel) {
  testkit::TempDir root{"bexlo-live-model"};
  const fs::path models = root / "whisper.cpp" / "models";
  fs::create_directories(models);
  fs::create_symlink(fixture("ggml-whisper-small.bin"), models / "ggml-whisper-small.bin");
  fs::create_symlink(fixture("ggml-silero-vad.bin"), models / live::kVadModelFile);

  // Silence, the sentences, then long enough a silence for the pipeline to
  // pass its 8 s window over the speech before the stream starts again.
  const auto speech = models_testing::speak(kSpoken, "tr", root.path(), "speech");
  const std::string pcm = silence(3.0) + pcm_of(speech) + silence(20.0);
  testkit::HttpFileServer stream;
  stream.set("/radio.wav", testkit::HttpFileServer::Route::file(live::pcm16_to_wav_bytes(pcm)));

  process::Command command;
  command.argv = {BEXLO_LIVE_BIN, "--port", std::to_string(testkit::free_port()), stream.url("/radio.wav")};
  command.env = {{"BEXLO_LIVE_ROOT", root.path().string()},
                 {"BEXLO_WHISPER_MODEL", "ggml-whisper-small.bin"},
                 {"BEXLO_LIVE_WHISPER_SERVER", BEXLO_WHISPER_SERVER_BIN},
                 {"BEXLO_LIVE_WHISPER_PORT", std::to_string(testkit::free_port())},
                 {"BEXLO_STT_THREADS", "2"}};
  command.output = process::Output::LogFile;
  command.log_file = root / "service.out";
  const auto started = std::chrono::steady_clock::now();
  process::Child service = process::Child::spawn(command);

  const fs::path app_log = root / "logs" / "app.log";
  // The window after the speech came back empty: everything spoken has been
  // through the recogniser and committed or dropped.
  auto past_the_speech = [&] {
    const auto log = lines_of(app_log);
    bool committed = false;
    for (const auto& line : log) {
      if (line.find("COMMIT") != std::string::npos) committed = true;
      if (committed && line.find("pencere ilerletildi") != std::string::npos) return true;
    }
    return false;
  };
  const bool passed = wait_for(past_the_speech, 600s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string finals;
  int final_count = 0;
  for (const auto& entry : fs::directory_iterator(root / "transcripts")) {
    for (const auto& line : lines_of(entry.path())) {
      const Json event = Json::parse(line);
      if (event.value("type", "") != "final") continue;
      finals += event.at("text").get<std::string>() + " ";
      ++final_count;
    }
  }
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  const auto ended = service.wait_for(60s);
  const std::string log = models_testing::read_text(app_log);
  ASSERT_TRUE(passed) << log;
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << models_testing::read_text(root / "service.out");

  const double wer = models_testing::word_error_rate(kSpoken, finals);
  std::printf("finals (%d): %s\nWER against the spoken text: %.3f; first pass through in %.1f s\n", final_count,
              finals.c_str(), wer, seconds);
  // Whisper small gets these words exactly when given the file whole; the
  // live pipeline cuts the stream into windows and trims their overlaps.
  EXPECT_LE(wer, 0.34) << finals;
  // Silence never came through as words: nothing but what was said.
  EXPECT_LE(models_testing::words(finals).size(), models_testing::words(kSpoken).size() + 2) << finals;

  const std::string server_log = models_testing::read_text(root / "logs" / "whisper-server.log");
  EXPECT_THAT(server_log, testing::HasSubstr("silero-16k")) << "the voice-activity model was not loaded";
}

}  // namespace
}  // namespace bexlo
