#pragma once
// One loaded whisper.cpp model and the answers of /inference. Not thread-safe:
// the server runs one inference at a time.
#include <string>
#include <vector>

#include "core/json.h"
#include "whisper_server/options.h"

struct whisper_context;

namespace bexlo::whisper_server {

struct Request {
  std::string language;  // "" : the server's -l
  std::string prompt;
  bool no_timestamps = false;
  bool translate = false;
};

struct SegmentResult {
  std::string text;
  double start = 0.0;  // seconds
  double end = 0.0;
  double avg_logprob = -10.0;  // over the text tokens; -10.0 when there is none
  double no_speech_prob = 0.0;
  std::vector<int> text_tokens;
};

struct Transcript {
  std::vector<SegmentResult> segments;
  std::string language;  // detected or given
  double duration = 0.0;
};

class Recognizer {
 public:
  // Loads the model; throws std::runtime_error when it cannot.
  explicit Recognizer(const Options& options);
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Throws std::runtime_error when whisper.cpp fails.
  Transcript transcribe(const std::vector<float>& samples, const Request& request);

 private:
  Options options_;
  whisper_context* context_ = nullptr;
};

// The answer body and its content type for a response_format; an unknown
// format is answered as "json".
struct Answer {
  std::string body;
  std::string content_type;
};
Answer render(const Transcript& transcript, const std::string& response_format);

// The compact "json" answer: {"text", "segments": [{"text", "start", "end",
// "avg_logprob", "no_speech_prob"}]}.
Json compact_json(const Transcript& transcript);

}  // namespace bexlo::whisper_server
