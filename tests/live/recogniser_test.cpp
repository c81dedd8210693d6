// WhisperServerProcess and WhisperServerClient with our whisper-server and
// the tiny models: a window transcribed, and a server killed under two
// callers brought back by one restart that both requests then use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include "live/logging.h"
#include "live/whisper_server.h"
#include "testkit/temp_dir.h"

namespace {

using namespace bexlo::live;
using namespace std::chrono_literals;
using bexlo::testkit::read_file;
using bexlo::testkit::TempDir;

std::string tone_window(double seconds) {
  std::string pcm;
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330.0 * i / 16000));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm16_to_wav_bytes(pcm);
}

Settings recogniser_settings(const TempDir& dir) {
  // One thread: two of ggml's threads spin-wait for each other, which on a
  // busy test machine (more tests than cores) is far slower than one.
  ::setenv("BEXLO_STT_THREADS", "1", 1);
  Settings s = default_settings(dir.path());
  std::filesystem::create_directories(s.models_dir());
  std::filesystem::create_symlink(BEXLO_TINY_WHISPER, s.whisper_model);
  std::filesystem::create_symlink(BEXLO_TINY_VAD, s.whisper_vad_model);
  s.whisper_server_exe = BEXLO_WHISPER_SERVER_BIN;
  s.whisper_server_port = bexlo::testkit::free_port();
  return s;
}

// Established connections to `port` on this machine whose received bytes
// wait unread in the kernel, from /proc/net/tcp and /proc/net/tcp6.
int connections_holding_data(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      const auto port_at = local.rfind(':');
      const auto rx_at = queues.find(':');
      if (port_at == std::string::npos || rx_at == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(port_at + 1), nullptr, 16) != port) continue;
      if (std::stoul(queues.substr(rx_at + 1), nullptr, 16) > 0) ++count;
    }
  }
  return count;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LiveRecogniser, TranscribesAWindowThroughTheServer) {
  TempDir dir;
  setup_logging(dir.path() / "logs");
  const Settings s = recogniser_settings(dir);
  WhisperServerProcess process(s);
  process.start(s.logs_dir() / "whisper-server.log");
  process.wait_until_ready(60);
  ASSERT_TRUE(process.is_running());
  EXPECT_THAT(read_file(s.logs_dir() / "app.log"),
              testing::HasSubstr("whisper-server hazır (" + process.address() + ")."));

  EventLoop loop;
  WhisperServerClient client(loop, s.whisper_server_host, s.whisper_server_port, s.language, 180);
  std::optional<TranscriptionResult> result;
  asio::co_spawn(
      loop.loop(), [&]() -> Task<void> { result = co_await client.transcribe(tone_window(8.0)); }, asio::detached);
  loop.loop().run();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->audio_seconds, 8.0);
  ASSERT_FALSE(result->segments.empty());
  for (const auto& segment : result->segments) {
    EXPECT_GE(segment.start, 0.0);
    EXPECT_GT(segment.end, segment.start);
    EXPECT_LE(segment.end, 8.0);
    EXPECT_LT(segment.avg_logprob, 0.0);
  }
  EXPECT_FALSE(result->text().empty());
  // Its log is the bounded process log, with the server's own lines.
  EXPECT_THAT(read_file(s.logs_dir() / "whisper-server.log"), testing::HasSubstr("listening at"));

  // A closed client refuses, and one without recovery raises a refused connection.
  process.stop();
  EXPECT_FALSE(process.is_running());
  WhisperServerClient lone(loop, s.whisper_server_host, s.whisper_server_port, s.language, 5);
  bool raised = false;
  asio::co_spawn(
      loop.loop(),
      [&]() -> Task<void> {
        try {
          co_await lone.transcribe(tone_window(1.0));
        } catch (const std::exception&) {
          raised = true;
        }
      },
      asio::detached);
  loop.loop().restart();
  loop.loop().run();
  EXPECT_TRUE(raised);
}

TEST(LiveRecogniser, KilledServerIsRestartedOnceForTwoCallers) {
  TempDir dir;
  setup_logging(dir.path() / "logs");
  const Settings s = recogniser_settings(dir);
  WhisperServerProcess process(s);
  process.start(s.logs_dir() / "whisper-server.log");
  process.wait_until_ready(60);
  const int first_pid = process.pid();
  ASSERT_GT(first_pid, 0);

  EventLoop loop;
  WhisperServerClient client(loop, s.whisper_server_host, s.whisper_server_port, s.language, 180,
                             [&] { process.ensure_ready(); });
  std::vector<std::optional<TranscriptionResult>> results(2);
  int finished = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        loop.loop(),
        [&, i]() -> Task<void> {
          results[i] = co_await client.transcribe(tone_window(8.0));
          ++finished;
        },
        [&](std::exception_ptr error) {
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              ADD_FAILURE() << "request " << i << " failed: " << e.what();
            }
            ++finished;
          }
        });
  }
  // The server is frozen before the requests go out, so neither can be
  // answered however fast the machine is; it is killed once both requests
  // have reached its sockets, which is the moment the kernel shows.
  ASSERT_EQ(::kill(first_pid, SIGSTOP), 0);
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool both_arrived = false;
    while (!(both_arrived = connections_holding_data(s.whisper_server_port) >= 2) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    if (!both_arrived) ADD_FAILURE() << "the two requests never reached the server";
    ::kill(first_pid, SIGKILL);
  });
  loop.loop().run();
  killer.join();

  ASSERT_EQ(finished, 2);
  for (const auto& result : results) {
    ASSERT_TRUE(result);
    EXPECT_EQ(result->audio_seconds, 8.0);
    EXPECT_FALSE(result->segments.empty());
  }
  EXPECT_TRUE(process.is_running());
  EXPECT_NE(process.pid(), first_pid);
  const std::string app_log = read_file(s.logs_dir() / "app.log");
  EXPECT_EQ(occurrences(app_log,
                        "whisper-server stopped unexpectedly (exit=signal 9); restarting "
                        "ggml-large-v3-turbo-q5_0.bin..."),
            1u)
      << app_log;
  // Both callers saw their request fail and shared that one restart.
  EXPECT_EQ(occurrences(app_log, "whisper-server request failed ("), 2u) << app_log;
  // One start at first and one restart: the server's log says so.
  EXPECT_EQ(occurrences(read_file(s.logs_dir() / "whisper-server.log"), "listening at"), 2u);
  process.stop();
}

}  // namespace
