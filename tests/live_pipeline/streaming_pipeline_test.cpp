/*
 * Tests StreamingPipeline on a live event loop, from queued audio pieces to emitted events, with a
 * scripted recogniser in place of a real one. A test queues pieces with feed_nowait, the
 * pipeline's run coroutine gathers them into windows and calls the recogniser, and the emit
 * callback records what comes out. Tests wait on the recorded calls and events instead of fixed
 * times. Holding the recogniser keeps a call in flight, which shows what happens to audio, lag and
 * stopping in the meantime. The pipeline must be stopped before the driver ends, so that its
 * coroutine can finish while the loop still runs.
 */
#include "live/streaming_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "live/logging.h"
#include "loop_driver.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

using testing::run_driver;
using testing::settle;
using testing::until;

// With pieces of this size, 25 make the 2.5 s preview window and 80 the 8 s full window.
constexpr std::size_t kPiece = 3200;  // 100 ms

// Copies the emit callback's arguments; the defaulted comparison lets a test check the whole
// sequence, order and numbers included, in one step.
struct Emitted {
  std::string type, text;
  std::optional<long long> number;
  bool operator==(const Emitted&) const = default;
};

// Emitted itself lives in the unnamed namespace, so argument-dependent lookup finds this function
// here.
void PrintTo(const Emitted& e, std::ostream* os) {
  *os << e.type << " '" << e.text << "'";
  if (e.number) *os << " #" << *e.number;
}

// A recogniser that answers with scripted results, one per call, and can be
// held so that a recognition stays in flight.
struct ScriptedRecogniser {
  // One entry is used per answered call. A call that fails leaves the script as it is, and once it
  // runs out every answer is an empty result, as for silence.
  std::deque<TranscriptionResult> script;
  // Filled as soon as a call begins, before any hold, so its length tells how many recognitions
  // have started, not how many have ended.
  std::vector<std::size_t> wav_sizes;
  bool hold = false;
  bool fail_next = false;

  // The lambda is a coroutine and reaches `this` through its closure. Both the recogniser and the
  // stored function must therefore outlive every call in flight.
  RecogniseFn fn() {
    return [this](std::string wav) -> Task<TranscriptionResult> {
      wav_sizes.push_back(wav.size());
      // The wait has the 10 s default limit of until, so a test that never releases the hold makes
      // the call throw instead of hanging.
      co_await until([this] { return !hold; }, "release of the recogniser");
      if (fail_next) {
        fail_next = false;
        throw std::runtime_error("recogniser unreachable");
      }
      if (script.empty()) co_return TranscriptionResult{};
      TranscriptionResult r = std::move(script.front());
      script.pop_front();
      // The 44 bytes are the WAV header in front of the samples: a call with 256,044 bytes reports
      // 8.0 s. This replaces the empty length that said() leaves.
      r.audio_seconds = static_cast<double>(wav.size() - 44) / 32000.0;
      co_return r;
    };
  }
};

TranscriptionResult said(std::vector<Segment> segments) { return {std::move(segments), std::nullopt}; }
Segment seg(std::string text, double start, double end) { return {std::move(text), start, end, 0.05, -0.2}; }

// Members are destroyed in reverse order, so the pipeline goes first, before the recogniser, the
// event lists and the loop it refers to. Keep it declared last.
struct Fixture {
  EventLoop loop{2};
  ScriptedRecogniser recogniser;
  std::vector<Emitted> emitted;
  std::vector<std::size_t> audio_at_emit;  // buffered plus queued bytes when each event was sent
  std::unique_ptr<StreamingPipeline> pipeline;

  explicit Fixture(PipelineSettings settings = fast()) {
    pipeline = std::make_unique<StreamingPipeline>(
        loop, settings, recogniser.fn(),
        [this](std::string type, std::string text, std::optional<long long> number) -> Task<void> {
          emitted.push_back({std::move(type), std::move(text), number});
          // Audio may sit in the core's buffer or still in the queue; adding both gives a total
          // that does not depend on how far the pipeline has drained. It counts queued pieces as
          // kPiece bytes each, so all pieces must have that size.
          audio_at_emit.push_back(pipeline->core().buffered_bytes() + pipeline->queued_pieces() * kPiece);
          co_return;
        },
        nullptr);
  }
  static PipelineSettings fast() {
    PipelineSettings s;
    // With no pause between recognitions, the amount of audio alone decides when a cycle starts.
    s.step_sec = 0.0;
    return s;
  }
  // The added half rounds to the nearest piece, so a product that lands just under a whole number
  // loses none: 5.4 s give 54 pieces.
  void feed(double seconds) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * 10 + 0.5); ++i)
      pipeline->feed_nowait(std::string(kPiece, '\x03'));
  }
  void run(std::function<Task<void>()> driver) {
    // The coroutine's state lives in its parameters, never in a closure that
    // is gone once the call returns.
    run_driver(loop, [](Fixture* self, std::function<Task<void>()> body) -> Task<void> {
      asio::co_spawn(self->loop.executor(), self->pipeline->run(), asio::detached);
      co_await body();
      // Asks the pipeline to end and then gives it a few turns of the loop; run_driver stops the
      // loop as soon as this coroutine is done.
      self->pipeline->stop();
      co_await settle();
    }(this, std::move(driver)));
  }
};

TEST(LiveStreamingPipeline, FirstWindowThenFullWindows) {
  Fixture f;
  f.recogniser.script = {said({seg(" Merhaba.", 0, 2)}), said({seg(" Bugün hava güzel. Yarın", 0, 8)})};
  f.run([&]() -> Task<void> {
    f.feed(2.4);
    co_await settle();
    EXPECT_TRUE(f.recogniser.wav_sizes.empty());  // 2.4 s are not enough
    f.feed(0.1);
    co_await until([&] { return f.emitted.size() == 1; }, "the preview");
    EXPECT_EQ(f.recogniser.wav_sizes, std::vector<std::size_t>{80000 + 44});
    // The preview kept its 2.5 s, so 5.4 s more make 7.9 s, one piece short of a full window.
    f.feed(5.4);
    co_await settle();
    EXPECT_EQ(f.recogniser.wav_sizes.size(), 1u);  // 7.9 s: still waiting for a full window
    f.feed(0.1);
    co_await until([&] { return f.emitted.size() == 3; }, "the final and the partial");
  });
  EXPECT_EQ(f.recogniser.wav_sizes, (std::vector<std::size_t>{80000 + 44, 256000 + 44}));
  EXPECT_EQ(f.emitted, (std::vector<Emitted>{{"partial", "Merhaba.", std::nullopt},
                                             {"final", "Bugün hava güzel.", 1},
                                             {"partial", "Yarın", std::nullopt}}));
}

TEST(LiveStreamingPipeline, NoAudioIsLostWhileARecognitionRuns) {
  Fixture f;
  f.recogniser.script = {said({seg(" Önizleme", 0, 2)}), said({seg(" Tamam.", 0, 4.41)})};
  f.run([&]() -> Task<void> {
    f.feed(2.5);
    co_await until([&] { return f.emitted.size() == 1; }, "the preview");
    f.recogniser.hold = true;
    f.feed(5.5);
    // Waits until the call has begun, so the next 3 s surely arrive during it and not before its
    // window was taken.
    co_await until([&] { return f.recogniser.wav_sizes.size() == 2; }, "the second recognition");
    f.feed(3.0);  // arrives while the recogniser is busy
    co_await settle();
    // The pipeline leaves all 30 pieces in the queue until the recogniser answers.
    EXPECT_EQ(f.pipeline->queued_pieces(), 30u);
    f.recogniser.hold = false;
    co_await until([&] { return f.emitted.size() == 2; }, "the final");
  });
  // 8 + 3 seconds arrived; the commit at 4.41 s consumed 1.41 s (22,560 samples).
  ASSERT_EQ(f.audio_at_emit.size(), 2u);
  // 352,000 bytes arrived and 22,560 samples of 2 bytes are gone, which leaves 306,880. Any piece
  // dropped during the recognition would make the sum smaller.
  EXPECT_EQ(f.audio_at_emit[1], 11u * 32000 - 45120);
}

TEST(LiveStreamingPipeline, FailedCycleKeepsTheWindowForTheNextTry) {
  Fixture f;
  f.recogniser.fail_next = true;
  // The failing first call does not take this entry; it answers the second call.
  f.recogniser.script = {said({seg(" Geldi. Gitti.", 0, 6)})};
  f.run([&]() -> Task<void> {
    f.feed(2.5);
    co_await until([&] { return f.recogniser.wav_sizes.size() == 1; }, "the first recognition");
    co_await settle();
    // After a failed first cycle the full window applies.
    f.feed(5.4);
    co_await settle();
    EXPECT_EQ(f.recogniser.wav_sizes.size(), 1u);
    f.feed(0.1);
    co_await until([&] { return f.emitted.size() == 2; }, "two finals");
  });
  EXPECT_EQ(f.emitted, (std::vector<Emitted>{{"final", "Geldi.", 1}, {"final", "Gitti.", 2}}));
  // The finals end at 6 s; less the 3 s overlap, 3 s are consumed and 160,000 bytes stay. This
  // only works out because the failed cycle had kept its 2.5 s.
  EXPECT_EQ(f.pipeline->core().buffered_bytes(), 256000u - 3 * 32000);
}

TEST(LiveStreamingPipeline, StepBetweenRecognitions) {
  PipelineSettings settings;
  settings.step_sec = 0.3;
  Fixture f(settings);
  f.run([&]() -> Task<void> {
    f.feed(2.5);
    co_await until([&] { return f.recogniser.wav_sizes.size() == 1; }, "the first recognition");
    const auto first = std::chrono::steady_clock::now();
    f.feed(30);  // plenty, at once
    co_await settle();
    // More audio arriving later lets the next cycle start once the step has passed.
    co_await until(
        [&] {
          // The condition also feeds: each poll, a few milliseconds apart, adds a piece, so the
          // pipeline keeps waking up and can notice that the step has passed.
          f.pipeline->feed_nowait(std::string(kPiece, '\x03'));
          return f.recogniser.wav_sizes.size() == 2;
        },
        "the second recognition");
    // The clock was read only after the test had seen the first call, so the measured gap may be
    // slightly under the 300 ms step; 10 ms are allowed for that.
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(290));
  });
}

TEST(LiveStreamingPipeline, TwoBroadcastsKeepTheirOwnState) {
  EventLoop loop{2};
  ScriptedRecogniser a_rec, b_rec;
  std::vector<Emitted> a_out, b_out;
  // The returned callback holds a reference to the list, so both lists are declared before the
  // pipelines that write to them.
  const auto collect = [](std::vector<Emitted>& out) {
    return [&out](std::string type, std::string text, std::optional<long long> number) -> Task<void> {
      out.push_back({std::move(type), std::move(text), number});
      co_return;
    };
  };
  PipelineSettings settings = Fixture::fast();
  StreamingPipeline a(loop, settings, a_rec.fn(), collect(a_out), nullptr);
  StreamingPipeline b(loop, settings, b_rec.fn(), collect(b_out), nullptr);
  // The empty first answer makes the preview emit nothing, so the event counts below are counts of
  // finals.
  a_rec.script = {said({}), said({seg(" Ekonomi büyüdü.", 0, 5)}), said({seg(" Borsa yükseldi.", 0, 5)})};
  b_rec.script = {said({}), said({seg(" Ekonomi büyüdü.", 0, 5)})};
  // This closure is a temporary that lives until the whole run_driver call has returned, so the
  // coroutine may use its captures while it runs.
  run_driver(loop, [&]() -> Task<void> {
    asio::co_spawn(loop.executor(), a.run(), asio::detached);
    asio::co_spawn(loop.executor(), b.run(), asio::detached);
    for (int i = 0; i < 25; ++i) a.feed_nowait(std::string(kPiece, '\x01'));
    for (int i = 0; i < 25; ++i) b.feed_nowait(std::string(kPiece, '\x02'));
    co_await until([&] { return a_rec.wav_sizes.size() == 1 && b_rec.wav_sizes.size() == 1; }, "two previews");
    co_await settle();
    for (int i = 0; i < 55; ++i) a.feed_nowait(std::string(kPiece, '\x01'));
    for (int i = 0; i < 55; ++i) b.feed_nowait(std::string(kPiece, '\x02'));
    co_await until([&] { return a_out.size() == 1 && b_out.size() == 1; }, "one final each");
    // The commit at 5 s consumed 2 s and left 6 s; 5 s more are enough for another full window.
    for (int i = 0; i < 50; ++i) a.feed_nowait(std::string(kPiece, '\x01'));
    co_await until([&] { return a_out.size() == 2; }, "a's second final");
    a.stop();
    b.stop();
    co_await settle();
  }());
  // The same sentence in the other broadcast is no repeat, and numbers are per broadcast.
  EXPECT_EQ(a_out, (std::vector<Emitted>{{"final", "Ekonomi büyüdü.", 1}, {"final", "Borsa yükseldi.", 2}}));
  EXPECT_EQ(b_out, (std::vector<Emitted>{{"final", "Ekonomi büyüdü.", 1}}));
  EXPECT_EQ(b.core().buffered_bytes(), 256000u - 2 * 32000);
}

TEST(LiveStreamingPipeline, StopDoesNotWaitForTheRecogniser) {
  EventLoop loop{2};
  ScriptedRecogniser recogniser;
  // Each wait inside the test must end before this hold does, or the pipeline could end because
  // the recogniser gave up and not because of the stop.
  recogniser.hold = true;  // a recogniser that does not answer (for the test's 10 s)
  std::vector<Emitted> emitted;
  auto pipeline = std::make_unique<StreamingPipeline>(
      loop, Fixture::fast(), recogniser.fn(),
      [&](std::string type, std::string text, std::optional<long long> number) -> Task<void> {
        emitted.push_back({std::move(type), std::move(text), number});
        co_return;
      },
      nullptr);
  bool ended = false;
  std::chrono::steady_clock::duration stop_took{};
  run_driver(loop,
             [](StreamingPipeline* p, ScriptedRecogniser* r, bool* done,
                std::chrono::steady_clock::duration* took) -> Task<void> {
               // The completion handler records that run() really returned; a detached start would
               // leave nothing to wait for.
               asio::co_spawn(co_await asio::this_coro::executor, p->run(),
                              [done](std::exception_ptr) { *done = true; });
               for (int i = 0; i < 25; ++i) p->feed_nowait(std::string(kPiece, '\x01'));
               co_await until([&] { return r->wav_sizes.size() == 1; }, "the recognition");
               const auto start = std::chrono::steady_clock::now();
               p->stop();
               // Well inside the recogniser's 10 s hold, so waiting for it would show.
               co_await until([&] { return *done; }, "the pipeline's end", std::chrono::milliseconds(8000));
               *took = std::chrono::steady_clock::now() - start;
               // The late answer changes nothing.
               r->hold = false;
               // Gives the released call time to return its answer while the loop still runs, so
               // that an event wrongly sent after the stop would show up in the list.
               co_await settle();
             }(pipeline.get(), &recogniser, &ended, &stop_took));
  EXPECT_TRUE(ended);
  EXPECT_LT(stop_took, std::chrono::seconds(8));
  EXPECT_TRUE(emitted.empty());
}

// Goes on one character after each hit, so overlapping occurrences count too.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LiveStreamingPipeline, LagIsOnlyAWarning) {
  testkit::TempDir dir;
  // Sends the log into the test's own folder, which lets the warnings be counted below.
  setup_logging(dir.path() / "logs");
  Fixture f;
  f.recogniser.script = {said({seg(" Önizleme", 0, 2)})};
  f.run([&]() -> Task<void> {
    f.feed(2.5);
    co_await until([&] { return f.emitted.size() == 1; }, "the preview");
    f.recogniser.hold = true;
    f.feed(5.5);
    co_await until([&] { return f.recogniser.wav_sizes.size() == 2; }, "the second recognition");
    f.feed(20.0);  // the processor falls behind: 28 s of audio
    f.recogniser.hold = false;
    // Pieces keep arriving, one per turn, as from a live stream.
    co_await until(
        [&] {
          f.feed(0.1);
          return f.recogniser.wav_sizes.size() >= 5;
        },
        "more recognitions");
  });
  // Every window stayed 8 seconds however much audio waited.
  for (std::size_t i = 1; i < f.recogniser.wav_sizes.size(); ++i) EXPECT_EQ(f.recogniser.wav_sizes[i], 256000u + 44);
  // The held window came back empty, which consumes 5 s of it: 8 + 20 - 5 = 23 s, the figure in
  // the expected warning. The count of one across all later cycles shows that the warning is
  // limited in time and not repeated per window.
  std::ifstream in(dir.path() / "logs" / "app.log");
  std::ostringstream log;
  log << in.rdbuf();
  // At most one warning per 5 seconds, and the audio kept.
  // (23 s buffered, and a piece or so that came with them.)
  EXPECT_EQ(occurrences(log.str(), "İşlemci gerçek zamanın gerisinde: 23."), 1u) << log.str();
  EXPECT_EQ(occurrences(log.str(), "s ses sırada; ses korunuyor."), 1u);
  EXPECT_EQ(occurrences(log.str(), "İşlemci gerçek zamanın gerisinde"), 1u);
}

}  // namespace
}  // namespace bexlo::live
