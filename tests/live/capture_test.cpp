// LiveAudioStream against local HTTP servers and the real FFmpeg: pieces,
// a stream that ends or stalls, the address refresh, bad addresses and
// resolvers, and stop(). The waits are shortened through Settings so each
// case runs in seconds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "live/audio_capture.h"
#include "live/whisper_server.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace {

using namespace bexlo::live;
using namespace std::chrono_literals;
using bexlo::testkit::HttpFileServer;
using bexlo::testkit::TempDir;
using Clock = std::chrono::steady_clock;

// Compared with last_error() as whole strings, so a change of wording in the service has to be
// made here too. The silence message says 15 seconds even in these tests, where the wait is set to
// 1 second.
const char kClosed[] = "Ses kaynağı kapandı; yeniden bağlanılıyor.";
const char kSilent[] = "15 saniyedir ses alınamadı; bağlantı yeniden kuruluyor.";

// PCM whose every byte is known, so pieces can be compared to the source.
std::string ramp_pcm(std::size_t bytes) {
  // Samples climb by 37 from -10000 and wrap below 10000, stored low byte first: -10000 is 0xD8F0,
  // so the string starts with F0 D8. The subtraction wraps in size_t and the cast to int16_t
  // brings the negative value back. With an odd length the last sample keeps its low byte alone.
  std::string pcm(bytes, '\0');
  for (std::size_t i = 0; i < bytes; i += 2) {
    const auto sample = static_cast<std::int16_t>((i / 2 * 37) % 20000 - 10000);
    pcm[i] = static_cast<char>(sample & 0xff);
    if (i + 1 < bytes) pcm[i + 1] = static_cast<char>((sample >> 8) & 0xff);
  }
  return pcm;
}

// One second without data counts as a stall, and 0.3 seconds pass before a reconnect; the 300ms
// checks below rest on that second value.
Settings quick_settings(const TempDir& dir) {
  Settings s = default_settings(dir.path());
  s.stream_read_timeout_sec = 1.0;
  s.stream_reconnect_backoff_sec = 0.3;
  return s;
}

struct Piece {
  std::string bytes;
  Clock::time_point at;
};

struct Capture {
  std::vector<Piece> pieces;
  std::vector<std::string> errors;  // each change of last_error, in order
  bool ended = false;
  // Time from the first stop() to the end of the pieces. It has a meaning only if capture() itself
  // stopped the stream.
  Clock::duration stop_to_end{};
};

// Reads pieces until `enough` says so (then stops the stream) or the time
// is up, sampling last_error every 10 ms; `enough` is asked at each piece
// and each sample.
Capture capture(LiveAudioStream& stream, EventLoop& loop, std::function<bool(const Capture&)> enough,
                std::chrono::seconds limit = 60s) {
  // Both coroutines below hold references to these locals. That works because run() at the end
  // returns only when both have finished, and they share the data without a lock because they run
  // on the one thread that calls run().
  Capture seen;
  Clock::time_point stop_at{};
  auto stop = [&] {
    // Both coroutines may ask for a stop. Only the first request sets stop_at, or later ones would
    // make stop_to_end look shorter than it was.
    if (!stream.stopped()) {
      stop_at = Clock::now();
      stream.stop();
    }
  };
  asio::co_spawn(
      loop.loop(),
      [&]() -> Task<void> {
        // Goes on after stop() until next_chunk() gives nothing, so a test can receive more pieces
        // than it asked for.
        while (auto piece = co_await stream.next_chunk()) {
          seen.pieces.push_back({std::move(*piece), Clock::now()});
          if (enough(seen)) stop();
        }
        seen.ended = true;
        seen.stop_to_end = Clock::now() - stop_at;
      },
      asio::detached);
  asio::co_spawn(
      loop.loop(),
      [&]() -> Task<void> {
        asio::steady_timer tick(loop.loop());
        const auto deadline = Clock::now() + limit;
        std::string last;
        while (!seen.ended) {
          // The initial empty error is not recorded, but a return to empty is, as an entry of its
          // own. An error that comes and goes between two samples is missed.
          if (stream.last_error() != last) {
            last = stream.last_error();
            seen.errors.push_back(last);
          }
          if (enough(seen)) stop();
          // At the limit the stream is stopped too, so a case that never gets enough fails on its
          // checks instead of hanging.
          if (Clock::now() > deadline) stop();
          tick.expires_after(10ms);
          co_await tick.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  loop.loop().run();
  // A loop that has run out of work stays stopped until restart(), and the stream's destructor or
  // a later run may still need it.
  loop.loop().restart();
  return seen;
}

std::size_t count(const std::vector<std::string>& errors, const std::string& text) {
  return static_cast<std::size_t>(std::count(errors.begin(), errors.end(), text));
}

TEST(LiveCapture, EndedStreamGivesItsLastShortPieceThenReconnects) {
  TempDir dir;
  HttpFileServer server;
  // Three full pieces and a tail of 1000 bytes. Pieces 0 to 3 are thus the first pass over the
  // file, and 4 and 5 the start of the second.
  const std::string pcm = ramp_pcm(3 * kChunkBytes + 1000);
  server.set("/radio.wav", HttpFileServer::Route::file(pcm16_to_wav_bytes(pcm)));
  EventLoop loop;
  LiveAudioStream stream(loop, server.url("/radio.wav"), quick_settings(dir));
  const auto seen = capture(stream, loop, [](const Capture& c) { return c.pieces.size() >= 6; });

  ASSERT_TRUE(seen.ended);
  ASSERT_GE(seen.pieces.size(), 6u);
  const std::vector<std::size_t> sizes = {kChunkBytes, kChunkBytes, kChunkBytes, 1000, kChunkBytes, kChunkBytes};
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(seen.pieces[i].bytes.size(), sizes[i]) << "piece " << i;
  std::string first_pass;
  for (std::size_t i = 0; i < 4; ++i) first_pass += seen.pieces[i].bytes;
  EXPECT_EQ(first_pass, pcm);
  EXPECT_EQ(seen.pieces[4].bytes, pcm.substr(0, kChunkBytes));
  // The reconnect waits before resolving again.
  EXPECT_GE(seen.pieces[4].at - seen.pieces[3].at, 300ms);
  EXPECT_GE(server.gets("/radio.wav"), 2);
  // One close, from the end of the first pass; the capture stops after the second piece of the
  // next pass, before that one ends.
  EXPECT_EQ(count(seen.errors, kClosed), 1u);
  EXPECT_EQ(stream.last_error(), "") << "a full piece clears the error";
  EXPECT_THAT(bexlo::testkit::read_file(dir / "logs" / "ffmpeg.log"), testing::Not(testing::HasSubstr("Error")));
}

TEST(LiveCapture, SilentStreamReconnectsWithItsMessage) {
  TempDir dir;
  HttpFileServer server;
  const std::string wav = pcm16_to_wav_bytes(ramp_pcm(20 * kChunkBytes));
  // The 44 bytes of the WAV header and four pieces of sound are sent, then nothing more. The file
  // itself is 20 pieces long, so this must be seen as silence and not as an end.
  server.set("/stall.wav", HttpFileServer::Route::file(wav).stalled(44 + 4 * kChunkBytes));
  EventLoop loop;
  LiveAudioStream stream(loop, server.url("/stall.wav"), quick_settings(dir));
  const auto seen = capture(
      stream, loop, [&](const Capture& c) { return count(c.errors, kSilent) >= 1 && server.gets("/stall.wav") >= 2; });
  ASSERT_TRUE(seen.ended);
  EXPECT_GE(count(seen.errors, kSilent), 1u);
  EXPECT_EQ(count(seen.errors, kClosed), 0u);
  EXPECT_GE(server.gets("/stall.wav"), 2);
  for (const auto& piece : seen.pieces) EXPECT_EQ(piece.bytes.size(), kChunkBytes);
}

TEST(LiveCapture, OldAddressIsResolvedAgain) {
  TempDir dir;
  HttpFileServer server;
  server.set("/long.wav", HttpFileServer::Route::file(pcm16_to_wav_bytes(ramp_pcm(30 * 32000))));
  Settings s = quick_settings(dir);
  s.stream_url_refresh_sec = 0.5;
  // Silence is not what this case is about: a loaded machine that leaves
  // FFmpeg a second without a piece must not count as a silent stream.
  s.stream_read_timeout_sec = 30.0;
  EventLoop loop;
  LiveAudioStream stream(loop, server.url("/long.wav"), s);
  const auto seen =
      capture(stream, loop, [&](const Capture& c) { return server.gets("/long.wav") >= 2 && c.pieces.size() >= 12; });
  ASSERT_TRUE(seen.ended);
  EXPECT_GE(server.gets("/long.wav"), 2);
  // A refresh is no failure, and it waits the reconnect time first.
  EXPECT_EQ(count(seen.errors, kClosed), 0u);
  EXPECT_EQ(count(seen.errors, kSilent), 0u);
  Clock::duration widest{};
  for (std::size_t i = 1; i < seen.pieces.size(); ++i)
    widest = std::max(widest, seen.pieces[i].at - seen.pieces[i - 1].at);
  EXPECT_GE(widest, 300ms);
}

TEST(LiveCapture, GarbageStreamIsRetriedAndLogged) {
  TempDir dir;
  HttpFileServer server;
  std::string noise;
  for (int i = 0; i < 2000; ++i) noise += "not audio ";
  server.set("/noise.wav", HttpFileServer::Route::file(noise));
  EventLoop loop;
  LiveAudioStream stream(loop, server.url("/noise.wav"), quick_settings(dir));
  // Waits for the second request as well as the message, since the message alone would not prove a
  // retry.
  const auto seen = capture(
      stream, loop, [&](const Capture& c) { return count(c.errors, kClosed) >= 1 && server.gets("/noise.wav") >= 2; });
  ASSERT_TRUE(seen.ended);
  EXPECT_TRUE(seen.pieces.empty());
  EXPECT_GE(server.gets("/noise.wav"), 2);
  // FFmpeg's complaint is in the shared decoder log, not lost in a pipe.
  EXPECT_FALSE(bexlo::testkit::read_file(dir / "logs" / "ffmpeg.log").empty());
}

TEST(LiveCapture, BadAddressRetriesUntilStopped) {
  TempDir dir;
  Settings s = quick_settings(dir);
  s.stream_reconnect_backoff_sec = 30;  // stop() must not wait for it
  EventLoop loop;
  LiveAudioStream stream(loop, "ftp://radio.example/a.mp3", s);
  const auto seen =
      capture(stream, loop, [](const Capture& c) { return !c.errors.empty() && !c.errors.back().empty(); });
  ASSERT_TRUE(seen.ended);
  EXPECT_TRUE(seen.pieces.empty());
  EXPECT_EQ(seen.errors.back(), "Yayın adresi çözülemedi: Geçerli bir HTTP/HTTPS yayın adresi girin.");
  // Far below the 30 second wait that the stream is in when it is stopped.
  EXPECT_LT(seen.stop_to_end, 2s);
  stream.stop();  // again: nothing happens
  EXPECT_TRUE(stream.stopped());
}

TEST(LiveCapture, HangingResolverLeavesTheLoopFree) {
  TempDir dir;
  const auto resolver = dir / "yt-dlp";
  // With exec the sleep replaces the shell, so ending the started process ends the sleep as well.
  bexlo::testkit::write_file(resolver, "#!/bin/sh\nexec sleep 30\n");
  ::chmod(resolver.c_str(), 0755);
  Settings s = quick_settings(dir);
  s.resolver_program = resolver.string();
  s.resolver_timeout_sec = 1.0;
  EventLoop loop;
  LiveAudioStream stream(loop, "https://video.example/watch?v=1", s);
  // Samples on the loop keep coming while the resolver hangs.
  int samples = 0;
  const auto seen = capture(stream, loop, [&](const Capture& c) {
    // Asked at each 10 ms sample, so about 100 counts fit into the resolver's one second. The
    // check for more than 30 leaves room for a slow machine, while a blocked loop would give only
    // a few.
    ++samples;
    return !c.errors.empty() && !c.errors.back().empty();
  });
  ASSERT_TRUE(seen.ended);
  EXPECT_GT(samples, 30) << "the loop was blocked while the resolver ran";
  EXPECT_THAT(seen.errors.back(), testing::StartsWith("Yayın adresi çözülemedi: yt-dlp did not answer within 1.0 s"));
}

}  // namespace
