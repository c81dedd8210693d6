/*
 * Drives a PipelineCore from live audio. feed_nowait() queues pieces, and run() moves them into
 * the core, has one window at a time recognised and carries out the actions the core returns.
 * Events are awaited in order, while corrections run as detached tasks that may outlast the cycle
 * that started them. There are no locks, so feeding, stopping and running all belong on the loop's
 * thread. Sleeping coroutines are woken by cancelling their timer and then recheck the queue or a
 * flag.
 */
#include "live/streaming_pipeline.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>

#include "live/llm_cleaner.h"
#include "live/logging.h"
#include "live/text_rules.h"

namespace bexlo::live {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

WindowRecognition window_recognition(const TranscriptionResult& result) {
  WindowRecognition out;
  out.audio_seconds = result.audio_seconds;
  // The values are matched by position, and four of them are doubles, so a changed field order in
  // WindowSegment would compile and silently mix up times and probabilities.
  for (const Segment& s : result.segments)
    out.segments.push_back({s.text, s.start, s.end, s.no_speech_prob, s.avg_logprob});
  return out;
}

// Counts a background task while it runs, however it ends.
struct Running {
  // Shared with the pipeline, so the decrement stays valid even when a task ends after the
  // pipeline is gone.
  std::shared_ptr<std::size_t> count;
  explicit Running(std::shared_ptr<std::size_t> c) : count(std::move(c)) { ++*count; }
  ~Running() { --*count; }
};

// Runs detached, so it takes its arguments by value and shares the emit function. The cleaner is a
// plain pointer and must outlive the task.
Task<void> single_correction(std::shared_ptr<EmitFn> emit, LLMCleanerClient* cleaner, CorrectionRequest request,
                             std::shared_ptr<std::size_t> count) {
  Running running(std::move(count));
  auto log = logger("pipeline");
  log->info("  LLM istek [seg={}]: {}", request.number, repr(request.complete));
  const auto start = Clock::now();
  const std::string cleaned = co_await cleaner->clean(request.complete, request.context);
  log->info("  LLM yanıt [seg={}, {:.2f}s]: {}", request.number, seconds_since(start), repr(cleaned));
  // With no usable correction nothing is emitted, and the final stays as it was published.
  if (auto text = single_correction_text(request.number, request.final_text, cleaned, request.tail)) {
    co_await (*emit)("correction", std::move(*text), request.number);
  }
}

Task<void> batch_correction(std::shared_ptr<EmitFn> emit, LLMCleanerClient* cleaner, BatchCorrectionRequest request,
                            std::shared_ptr<std::size_t> count) {
  Running running(std::move(count));
  // finals, pieces, sent texts and replies are matched by index, so none of these lists may be
  // filtered or reordered on the way.
  const std::vector<BatchPiece> pieces = batch_pieces(request.finals);
  std::vector<std::string> sent;
  for (const BatchPiece& p : pieces) sent.push_back(p.sent);
  const auto start = Clock::now();
  const std::vector<std::string> cleaned = co_await cleaner->clean_batch(sent, request.context);
  for (PipelineEvent& e : batch_corrections(request.finals, pieces, cleaned, seconds_since(start))) {
    co_await (*emit)(e.type, std::move(e.text), e.number);
  }
}

}  // namespace

Task<void> StreamingPipeline::recognise_window(RecogniseFn recognise, std::string wav,
                                               std::shared_ptr<Recognition> recognition) {
  // An exception becomes an error text with an empty result, which is how run() tells failure from
  // a recognition without segments.
  try {
    recognition->result = co_await recognise(std::move(wav));
  } catch (const std::exception& e) {
    recognition->error = e.what();
  }
  // Set before the wake-up because run() goes back to sleep if it finds done still false.
  recognition->done = true;
  recognition->wake.cancel();
}

PipelineSettings pipeline_settings(const Settings& s) {
  PipelineSettings p;
  p.sample_rate = s.sample_rate;
  p.initial_audio_sec = s.initial_audio_sec;
  p.inference_window_sec = s.inference_window_sec;
  p.step_sec = s.step_sec;
  p.max_buffer_sec = s.max_buffer_sec;
  p.overlap_sec = s.overlap_sec;
  p.max_backlog_sec = s.max_backlog_sec;
  p.transcription_timeout_sec = s.transcription_timeout_sec;
  return p;
}

StreamingPipeline::StreamingPipeline(EventLoop& loop, PipelineSettings settings, RecogniseFn recognise, EmitFn emit,
                                     LLMCleanerClient* cleaner)
    : loop_(loop),
      settings_(settings),
      recognise_(std::move(recognise)),
      emit_(std::make_shared<EmitFn>(std::move(emit))),
      cleaner_(cleaner),
      core_(std::move(settings), cleaner != nullptr),
      wake_(loop.executor()) {}

StreamingPipeline::~StreamingPipeline() = default;

// Pieces that arrive after a stop are dropped. The cancel does nothing if run() is busy; the piece
// is then found in the queue before the next sleep.
void StreamingPipeline::feed_nowait(std::string chunk) {
  if (stopped_) return;
  queue_.push_back(std::move(chunk));
  wake_.cancel();
}

void StreamingPipeline::stop() {
  stopped_ = true;
  queue_.clear();
  wake_.cancel();
  // run() may be asleep on either timer, so both are cancelled. recognition_ is set only while a
  // window is being recognised.
  if (recognition_) recognition_->wake.cancel();
}

Task<void> StreamingPipeline::wait_for_piece() {
  while (queue_.empty() && !stopped_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

Task<void> StreamingPipeline::perform(std::vector<PipelineAction> actions) {
  for (PipelineAction& action : actions) {
    switch (action.kind) {
      case PipelineAction::Kind::event:
        // Awaiting each event keeps the order, so a final is out before a correction listed after
        // it starts.
        co_await (*emit_)(action.event.type, std::move(action.event.text), action.event.number);
        break;
      case PipelineAction::Kind::correction:
        asio::co_spawn(loop_.executor(), single_correction(emit_, cleaner_, std::move(action.correction), background_),
                       asio::detached);
        break;
      case PipelineAction::Kind::batch:
        asio::co_spawn(loop_.executor(), batch_correction(emit_, cleaner_, std::move(action.batch), background_),
                       asio::detached);
        break;
    }
  }
}

Task<void> StreamingPipeline::run() {
  auto log = logger("pipeline");
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(settings_.step_sec));
  // Set one step back so that the first window need not wait for a step to pass.
  Clock::time_point last_start = Clock::now() - step;
  while (!stopped_) {
    co_await wait_for_piece();
    if (stopped_) break;
    while (!queue_.empty()) {
      core_.append(queue_.front());
      queue_.pop_front();
    }
    // Only warns, at most once in five seconds; no audio is discarded here.
    if (core_.backlogged() &&
        (!last_backlog_warning_ || Clock::now() - *last_backlog_warning_ >= std::chrono::seconds(5))) {
      log->warn("İşlemci gerçek zamanın gerisinde: {:.1f}s ses sırada; ses korunuyor.", core_.buffered_seconds());
      last_backlog_warning_ = Clock::now();
    }
    // Steps are counted from start to start. With a step of 0.5 s, a piece arriving 0.3 s after
    // the last start is only buffered, and the test is repeated when the next piece arrives. After
    // a recognition of 0.7 s the next piece can start a window at once.
    if (Clock::now() - last_start < step || !core_.ready()) continue;
    last_start = Clock::now();
    const std::string window = core_.window();
    ++cycles_;
    // The recognition runs as its own coroutine, so that a stop does not
    // wait for a recogniser that takes long to answer; its late result is
    // dropped.
    auto recognition = std::make_shared<Recognition>(loop_.executor());
    // Gives stop() a way to wake the wait below; the local pointer keeps the object alive after
    // the reset.
    recognition_ = recognition;
    RecogniseFn recognise = recognise_;
    std::string wav = pcm16_to_wav_bytes(window, settings_.sample_rate);
    asio::co_spawn(loop_.executor(), recognise_window(recognise, std::move(wav), recognition), asio::detached);
    while (!recognition->done && !stopped_) {
      recognition->wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await recognition->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    recognition_.reset();
    if (stopped_) break;
    std::optional<TranscriptionResult> result = std::move(recognition->result);
    if (!result) log->warn("Transkripsiyon turu başarısız, devam ediliyor. ({})", recognition->error);
    if (!result) {
      // The audio stays in the buffer, so a later cycle tries it again.
      core_.cycle_failed();
      continue;
    }
    // New pieces went only to the queue during the recognition, so the window is still the front
    // of the core's buffer and its size is right for consuming.
    co_await perform(core_.complete_cycle(window.size(), window_recognition(*result), seconds_since(last_start)));
  }
}

}  // namespace bexlo::live
