#pragma once
// The resident speech recogniser: our whisper-server program as a child
// process (WhisperServerProcess), and the client every broadcast shares
// (WhisperServerClient).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "live/event_loop.h"
#include "live/logging.h"
#include "live/settings.h"

namespace bexlo::live {

struct Segment {
  std::string text;
  double start = 0.0;  // seconds within the window
  double end = 0.0;
  double no_speech_prob = 0.0;  // near 1.0: silence or music
  double avg_logprob = 0.0;     // more negative: less certain
};

struct TranscriptionResult {
  std::vector<Segment> segments;
  std::optional<double> audio_seconds;  // length of the audio sent
  std::string text() const;             // the segment texts joined, stripped
};

// A 16-bit mono RIFF WAVE file of the PCM bytes, in memory.
std::string pcm16_to_wav_bytes(std::string_view pcm, int sample_rate = 16000);
// Frames / frame rate from a WAV header; 0.0 when it cannot be read.
double wav_seconds(std::string_view wav);

// The answer of /inference turned into segments with the window's bounds
// rules (see transcribe). Throws std::runtime_error for an answer that is not
// a JSON object.
TranscriptionResult parse_inference_answer(std::string_view body, double audio_seconds);

// All members are BLOCKING and thread-safe: call them from the blocking pool
// (the watchdog and the client's recovery do).
class WhisperServerProcess {
 public:
  explicit WhisperServerProcess(Settings settings);
  ~WhisperServerProcess();  // stop()

  // Checks the program and the models (fetching a missing recognition model
  // from the model hub), opens the bounded log and starts the server.
  // Throws std::runtime_error with the message to show.
  void start(const std::filesystem::path& log_path);
  bool is_running();
  // Terminate, wait at most 5 seconds, kill; closes the log.
  void stop();
  // Until the server answers GET / below 500; throws when it exits or is
  // not ready by the timeout.
  void wait_until_ready(double timeout_sec);
  // Restarts a server that has ended, under one lock for every caller: a
  // second caller waits for the first one's restart and then returns.
  void ensure_ready();

  std::vector<std::string> arguments() const;  // the server's argument vector, program first
  std::string address() const;                 // http://host:port
  int pid();                                   // -1 when not running

 private:
  bool running_locked();
  bool answers() const;  // GET / below 500 within 2 seconds
  void start_locked(const std::filesystem::path& log_path);
  void stop_locked();

  Settings settings_;
  std::mutex lock_;          // the child and the log
  std::mutex restart_lock_;  // ensure_ready
  process::Child child_;
  ProcessLog log_;
  bool started_ = false;
  std::optional<std::filesystem::path> log_path_;
  std::optional<process::Result> ended_;
};

class WhisperServerClient {
 public:
  // `recover` is BLOCKING (the process's ensure_ready); it runs on the
  // blocking pool. Without it a failed connection is raised at once.
  WhisperServerClient(EventLoop& loop, std::string host, int port, std::string language, double timeout_sec,
                      std::function<void()> recover = {});

  // From a coroutine on the loop. POSTs the WAV window to /inference
  // (language, response_format=json, no_timestamps=true, and the prompt
  // when given); a connection, read or protocol failure runs `recover` and
  // repeats the request once. Throws std::runtime_error for an HTTP error
  // status, an unreadable answer, a timeout or a repeated failure.
  //
  // Segment bounds: start at least 0; a missing end is the window's length;
  // an end not after the start becomes the window's length; the end is
  // clipped to the window's length. An answer without segments gives its
  // stripped text as one segment over the whole window, or none when empty.
  Task<TranscriptionResult> transcribe(std::string wav, std::optional<std::string> prompt = std::nullopt);

  // Later transcribe calls throw.
  void aclose() { closed_ = true; }

 private:
  EventLoop& loop_;
  std::string host_;
  int port_;
  std::string language_;
  double timeout_sec_;
  std::function<void()> recover_;
  bool closed_ = false;
};

}  // namespace bexlo::live
