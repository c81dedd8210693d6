// The whole service with its broadcast layer: our whisper-server with the
// tiny models, a start-up stream played by a stand-in decoder, the pipeline's
// windows recognised and the transcript file kept, then a clean shut-down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "live/broadcasts.h"
#include "live/service.h"
#include "live/transcript_store.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path executable(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

template <class Condition>
bool wait_for(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(LiveServiceBroadcast, StartupStreamIsRecognisedAndKept) {
  testkit::TempDir dir;
  ::setenv("BEXLO_STT_THREADS", "1", 1);
  Settings s = default_settings(dir.path());
  std::filesystem::create_directories(s.models_dir());
  std::filesystem::create_symlink(BEXLO_TINY_WHISPER, s.whisper_model);
  std::filesystem::create_symlink(BEXLO_TINY_VAD, s.whisper_vad_model);
  s.whisper_server_exe = BEXLO_WHISPER_SERVER_BIN;
  s.whisper_server_port = testkit::free_port();
  s.web_port = testkit::free_port();
  s.recogniser_ready_timeout_sec = 60;

  // Nine seconds of a tone, delivered at once, then silence from the decoder.
  std::string pcm;
  for (int i = 0; i < 9 * 16000; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330.0 * i / 16000));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  std::ofstream(dir.path() / "tone.pcm", std::ios::binary) << pcm;
  s.ffmpeg_program =
      executable(dir.path() / "decoder", "cat '" + (dir.path() / "tone.pcm").string() + "'\nexec sleep 60");
  s.resolver_program = executable(dir.path() / "resolver", "echo '{\"url\": \"http://127.0.0.1:9/live.m3u8\"}'");
  s.startup_stream = "https://www.youtube.com/watch?v=toneTEST01";

  BroadcastLayer broadcasts;
  Service service(s, broadcasts.hooks());
  int status = -1;
  std::string failure;
  std::atomic<bool> ended = false;
  std::thread runner([&] {
    try {
      status = service.run();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ended = true;
  });
  const auto app_log = s.logs_dir() / "app.log";
  // The preview window is recognised (on a loaded machine the tiny model
  // may take a while; the full windows' rules are tested with scripted
  // results).
  const bool recognised =
      wait_for([&] { return ended || read(app_log).find("Transkripsiyon: 2.5s ses ->") != std::string::npos; },
               std::chrono::seconds(150));
  const auto stopping = std::chrono::steady_clock::now();
  service.stop();
  runner.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(recognised) << read(app_log);
  EXPECT_EQ(status, 0);
  // Stopping waits for no recognition in flight (the recogniser's own stop
  // takes at most its 5-second grace).
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(30));

  const std::string log = read(app_log);
  EXPECT_NE(log.find("Yayın başlatıldı [toneTEST01-1]: https://www.youtube.com/watch?v=toneTEST01"), std::string::npos);
  EXPECT_NE(log.find("Yayın durduruldu [toneTEST01-1]"), std::string::npos);
  EXPECT_EQ(log.find("Transkripsiyon turu başarısız"), std::string::npos);
  // The transcript file stays, with its meta line first.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(s.transcripts_dir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_toneTEST01.jsonl"));
  const RenderedTranscript transcript = render_segments(files[0]);
  EXPECT_EQ(transcript.meta["url"], "https://www.youtube.com/watch?v=toneTEST01");
}

}  // namespace
}  // namespace bexlo::live
