#pragma once
// The decisions of one broadcast's streaming pipeline, without any waiting:
// which audio window goes to the recogniser next, what its recognition
// publishes (partials, finals, correction requests) and how much audio is
// consumed. The event-loop side (StreamingPipeline) feeds it audio, runs the
// recognitions and carries out the actions in order, so the rules here can
// be driven by scripted recognition results.
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bexlo::live {

struct PipelineSettings {
  int sample_rate = 16000;
  double initial_audio_sec = 2.5;
  double inference_window_sec = 8.0;
  double step_sec = 0.5;
  double max_buffer_sec = 8.0;
  double overlap_sec = 3.0;
  double max_backlog_sec = 15.0;
  double transcription_timeout_sec = 120.0;
  // The two initials of the subtitle credit the model invents ("Altyazı M.K.").
  std::string subtitler_initials = "MK";
};

// One recognised segment, times in seconds within the window.
struct WindowSegment {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  double no_speech_prob = 0.0;
  double avg_logprob = 0.0;
};

struct WindowRecognition {
  std::vector<WindowSegment> segments;
  std::optional<double> audio_seconds;
};

// An event for the broadcast's emit function: "partial" (no number),
// "final" (its number) or "correction" (the corrected final's number).
struct PipelineEvent {
  std::string type;
  std::string text;
  std::optional<long long> number;
  bool operator==(const PipelineEvent&) const = default;
};

// Clean one published final: `complete` is sent with `context`; the result
// plus `tail` replaces `final_text` when it is not much shorter.
struct CorrectionRequest {
  long long number = 0;
  std::string final_text;
  std::string complete;
  std::string tail;
  std::string context;
};

// Clean three finals in one request.
struct BatchCorrectionRequest {
  std::vector<std::pair<long long, std::string>> finals;
  std::string context;
};

// One step for the event-loop side, in order: send an event, or start a
// background correction.
struct PipelineAction {
  enum class Kind { event, correction, batch };
  Kind kind = Kind::event;
  PipelineEvent event;
  CorrectionRequest correction;
  BatchCorrectionRequest batch;
};

// The full text of a single correction, or nothing to send: the cleaned
// complete part plus the unchanged tail; nothing when it is empty, equal to
// the final, or shorter than 0.85 of the final (the model cut content).
std::optional<std::string> single_correction_text(long long number, const std::string& final_text,
                                                  const std::string& cleaned, const std::string& tail);

// What a batch sends for each final: the complete part, or the whole text
// when that is empty, and the tail kept only beside a complete part.
struct BatchPiece {
  std::string sent;
  std::string tail;
};
std::vector<BatchPiece> batch_pieces(const std::vector<std::pair<long long, std::string>>& finals);
// The corrections of a batch reply (entries in the order of `finals`).
std::vector<PipelineEvent> batch_corrections(const std::vector<std::pair<long long, std::string>>& finals,
                                             const std::vector<BatchPiece>& pieces,
                                             const std::vector<std::string>& cleaned, double seconds);

class PipelineCore {
 public:
  explicit PipelineCore(PipelineSettings settings, bool cleaner_present = false);

  void append(std::string_view pcm) { buffer_.append(pcm); }
  std::size_t buffered_bytes() const { return buffer_.size(); }
  double buffered_seconds() const;
  const std::string& buffer() const { return buffer_; }

  // 2.5 seconds before the first recognition, 8 seconds afterwards.
  std::size_t required_bytes() const;
  bool ready() const { return buffer_.size() >= required_bytes(); }
  bool backlogged() const { return buffered_seconds() > settings_.max_backlog_sec; }

  // The oldest part of the buffer, at most one window.
  std::string window() const;

  // Publishes and consumes after the recognition of a window of
  // `window_bytes` bytes taken from the front of the buffer.
  std::vector<PipelineAction> complete_cycle(std::size_t window_bytes, const WindowRecognition& result,
                                             double seconds_taken);
  // A failed recognition changes nothing but ends the first cycle.
  void cycle_failed() { first_done_ = true; }

  long long final_counter() const { return final_counter_; }
  const std::deque<std::string>& recent_sentences() const { return recent_; }
  const std::string& last_commit_tail() const { return last_commit_tail_; }

 private:
  std::size_t bytes_of(double seconds) const;
  void consume_seconds(double seconds);
  void emit_partial(const std::string& text);
  bool emit_final(const std::string& text);
  void commit_texts(const std::vector<std::string>& texts, bool forced);
  std::string context() const;

  PipelineSettings settings_;
  bool cleaner_present_;
  std::string buffer_;
  std::string last_partial_;
  std::string last_commit_tail_;
  bool previous_ended_sentence_ = true;
  long long final_counter_ = 0;
  std::deque<std::string> recent_;
  std::deque<std::string> context_;
  std::vector<std::pair<long long, std::string>> batch_;
  bool first_done_ = false;
  std::vector<PipelineAction>* out_ = nullptr;
};

// The sentences of the segments: texts joined without separators into groups
// closed at each segment that ends a sentence, then each group split.
std::vector<std::string> group_into_sentences(const std::vector<WindowSegment>& segments);

}  // namespace bexlo::live
