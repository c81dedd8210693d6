#include "whisper_server/recognizer.h"

#include <whisper.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace bexlo::whisper_server {

Recognizer::Recognizer(const Options& options) : options_(options) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = options.flash_attn;
  context_ = whisper_init_from_file_with_params(options.model.c_str(), params);
  if (context_ == nullptr) throw std::runtime_error("cannot load the model " + options.model);
  if (options.vad) {
    // whisper.cpp reads the voice-activity model at each request: a bad one
    // is refused now, before the port opens, rather than at every request.
    whisper_vad_context* vad =
        whisper_vad_init_from_file_with_params(options.vad_model.c_str(), whisper_vad_default_context_params());
    if (vad == nullptr) {
      whisper_free(context_);
      throw std::runtime_error("cannot load the voice-activity model " + options.vad_model);
    }
    whisper_vad_free(vad);
  }
}

Recognizer::~Recognizer() {
  if (context_ != nullptr) whisper_free(context_);
}

Transcript Recognizer::transcribe(const std::vector<float>& samples, const Request& request) {
  const auto& o = options_;
  const bool beam = o.beam_size > 1;
  whisper_full_params params =
      whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  const std::string language = request.language.empty() ? o.language : request.language;
  params.language = language.c_str();
  params.detect_language = false;
  params.n_threads = o.threads;
  params.translate = request.translate || o.translate;
  params.no_timestamps = request.no_timestamps || o.no_timestamps;
  params.no_context = true;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_special = false;
  params.print_timestamps = false;
  params.max_tokens = o.max_tokens;
  params.audio_ctx = o.audio_ctx;
  params.suppress_nst = o.suppress_nst;
  if (o.no_fallback) params.temperature_inc = 0.0f;
  if (beam) params.beam_search.beam_size = o.beam_size;
  params.greedy.best_of = std::max(1, o.best_of);
  if (!request.prompt.empty()) params.initial_prompt = request.prompt.c_str();
  params.vad = o.vad;
  if (o.vad) {
    params.vad_model_path = o.vad_model.c_str();
    params.vad_params.threshold = o.vad_threshold;
    params.vad_params.min_speech_duration_ms = o.vad_min_speech_ms;
    params.vad_params.min_silence_duration_ms = o.vad_min_silence_ms;
    params.vad_params.speech_pad_ms = o.vad_speech_pad_ms;
    if (o.vad_max_speech_s > 0) params.vad_params.max_speech_duration_s = o.vad_max_speech_s;
    params.vad_params.samples_overlap = o.vad_samples_overlap;
  }

  if (whisper_full(context_, params, samples.data(), static_cast<int>(samples.size())) != 0)
    throw std::runtime_error("whisper.cpp failed to process the audio");

  Transcript transcript;
  transcript.duration = static_cast<double>(samples.size()) / WHISPER_SAMPLE_RATE;
  const int language_id = whisper_full_lang_id(context_);
  const char* name = language_id >= 0 ? whisper_lang_str(language_id) : nullptr;
  transcript.language = name ? name : language;
  const whisper_token eot = whisper_token_eot(context_);
  const int count = whisper_full_n_segments(context_);
  for (int i = 0; i < count; ++i) {
    SegmentResult segment;
    segment.text = whisper_full_get_segment_text(context_, i);
    segment.start = whisper_full_get_segment_t0(context_, i) * 0.01;
    segment.end = whisper_full_get_segment_t1(context_, i) * 0.01;
    segment.no_speech_prob = whisper_full_get_segment_no_speech_prob(context_, i);
    double sum = 0;
    const int tokens = whisper_full_n_tokens(context_, i);
    for (int j = 0; j < tokens; ++j) {
      const whisper_token_data data = whisper_full_get_token_data(context_, i, j);
      if (data.id >= eot) continue;  // special and timestamp tokens
      sum += data.plog;
      segment.text_tokens.push_back(data.id);
    }
    if (!segment.text_tokens.empty()) segment.avg_logprob = sum / segment.text_tokens.size();
    transcript.segments.push_back(std::move(segment));
  }
  return transcript;
}

namespace {

std::string clock_time(double seconds, char decimal) {
  const auto total_ms = static_cast<long long>(std::llround(seconds * 1000));
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total_ms / 3600000, total_ms / 60000 % 60,
                total_ms / 1000 % 60, decimal, total_ms % 1000);
  return text;
}

std::string all_text(const Transcript& transcript) {
  std::string text;
  for (const auto& segment : transcript.segments) text += segment.text + "\n";
  return text;
}

}  // namespace

Json compact_json(const Transcript& transcript) {
  Json answer = Json::object();
  answer["text"] = all_text(transcript);
  Json segments = Json::array();
  for (const auto& segment : transcript.segments) {
    Json item = Json::object();
    item["text"] = segment.text;
    item["start"] = segment.start;
    item["end"] = segment.end;
    item["avg_logprob"] = segment.avg_logprob;
    item["no_speech_prob"] = segment.no_speech_prob;
    segments.push_back(std::move(item));
  }
  answer["segments"] = std::move(segments);
  return answer;
}

Answer render(const Transcript& transcript, const std::string& response_format) {
  const auto dump = [](const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (response_format == "text") return {all_text(transcript), "text/plain; charset=utf-8"};
  if (response_format == "srt" || response_format == "vtt") {
    const bool vtt = response_format == "vtt";
    std::string out = vtt ? "WEBVTT\n\n" : "";
    int index = 1;
    for (const auto& segment : transcript.segments) {
      if (!vtt) out += std::to_string(index++) + "\n";
      out += clock_time(segment.start, vtt ? '.' : ',') + " --> " + clock_time(segment.end, vtt ? '.' : ',') + "\n";
      out += segment.text + "\n\n";
    }
    return {out, vtt ? "text/vtt; charset=utf-8" : "application/x-subrip; charset=utf-8"};
  }
  if (response_format == "verbose_json") {
    Json answer = Json::object();
    answer["task"] = "transcribe";
    answer["language"] = transcript.language;
    answer["duration"] = transcript.duration;
    answer["text"] = all_text(transcript);
    Json segments = Json::array();
    int id = 0;
    for (const auto& segment : transcript.segments) {
      Json item = Json::object();
      item["id"] = id++;
      item["text"] = segment.text;
      item["start"] = segment.start;
      item["end"] = segment.end;
      item["tokens"] = segment.text_tokens;
      item["avg_logprob"] = segment.avg_logprob;
      item["no_speech_prob"] = segment.no_speech_prob;
      segments.push_back(std::move(item));
    }
    answer["segments"] = std::move(segments);
    return {dump(answer), "application/json"};
  }
  return {dump(compact_json(transcript)), "application/json"};
}

}  // namespace bexlo::whisper_server
