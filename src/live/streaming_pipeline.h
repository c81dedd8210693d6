#pragma once
// One broadcast's streaming pipeline on the service's event loop: the
// capture task feeds PCM pieces without waiting; run() collects them, sends
// the oldest window to the recogniser whenever enough audio is there, and
// carries out what PipelineCore decides (events through the broadcast's emit
// function, corrections in the background).
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "live/event_loop.h"
#include "live/pipeline_core.h"
#include "live/settings.h"
#include "live/whisper_server.h"

namespace bexlo::live {

class LLMCleanerClient;

// Recognises one WAV window (the shared WhisperServerClient in the service,
// scripted results in tests). Throws for a failed recognition.
using RecogniseFn = std::function<Task<TranscriptionResult>(std::string wav)>;
// Sends one event: records it and forwards it to viewers.
using EmitFn = std::function<Task<void>(std::string type, std::string text, std::optional<long long> number)>;

PipelineSettings pipeline_settings(const Settings& settings);

class StreamingPipeline {
 public:
  // `cleaner` may be null (cleaning off); it must outlive the background
  // corrections, which may finish after the pipeline has stopped.
  StreamingPipeline(EventLoop& loop, PipelineSettings settings, RecogniseFn recognise, EmitFn emit,
                    LLMCleanerClient* cleaner);
  ~StreamingPipeline();
  StreamingPipeline(const StreamingPipeline&) = delete;
  StreamingPipeline& operator=(const StreamingPipeline&) = delete;

  // From the loop; never waits. Pieces are kept in arrival order.
  void feed_nowait(std::string chunk);
  // The processing loop; returns once stop() has been called, without
  // waiting for a recognition in flight (its result is dropped).
  Task<void> run();
  // From the loop: ends run(); queued and buffered audio is discarded.
  void stop();

  const PipelineCore& core() const { return core_; }
  std::size_t queued_pieces() const { return queue_.size(); }
  std::size_t cycles() const { return cycles_; }
  // Correction tasks still running.
  std::size_t background_tasks() const { return *background_; }

 private:
  // One recognition in flight; shared with its coroutine, which may outlive
  // the pipeline after a stop.
  struct Recognition {
    explicit Recognition(asio::any_io_executor ex) : wake(ex) {}
    asio::steady_timer wake;
    bool done = false;
    std::optional<TranscriptionResult> result;
    std::string error;
  };
  static Task<void> recognise_window(RecogniseFn recognise, std::string wav, std::shared_ptr<Recognition> recognition);
  Task<void> perform(std::vector<PipelineAction> actions);
  Task<void> wait_for_piece();

  EventLoop& loop_;
  PipelineSettings settings_;
  RecogniseFn recognise_;
  std::shared_ptr<EmitFn> emit_;
  LLMCleanerClient* cleaner_;
  PipelineCore core_;
  std::deque<std::string> queue_;
  asio::steady_timer wake_;
  bool stopped_ = false;
  std::size_t cycles_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_backlog_warning_;
  std::shared_ptr<std::size_t> background_ = std::make_shared<std::size_t>(0);
  std::shared_ptr<Recognition> recognition_;
};

}  // namespace bexlo::live
