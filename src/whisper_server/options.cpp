#include "whisper_server/options.h"

#include <charconv>
#include <functional>
#include <sstream>

namespace bexlo::whisper_server {

namespace {

enum class Kind { flag, text, integer, real };

struct Spec {
  const char* short_name;  // "" when none
  const char* long_name;
  Kind kind;
  const char* help;
  std::function<void(Options&, const std::string&)> set;
};

int to_int(const std::string& name, const std::string& value) {
  int out = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  if (ec != std::errc() || end != value.data() + value.size())
    throw UsageError(name + ": not a whole number: " + value);
  return out;
}

float to_real(const std::string& name, const std::string& value) {
  std::size_t used = 0;
  float out = 0;
  try {
    out = std::stof(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != value.size()) throw UsageError(name + ": not a number: " + value);
  return out;
}

const std::vector<Spec>& specs() {
  static const std::vector<Spec> table = {
      {"", "--host", Kind::text, "address to listen on", [](Options& o, const std::string& v) { o.host = v; }},
      {"", "--port", Kind::integer, "port to listen on",
       [](Options& o, const std::string& v) {
         o.port = to_int("--port", v);
         if (o.port < 0 || o.port > 65535) throw UsageError("--port: out of range: " + v);
       }},
      {"-m", "--model", Kind::text, "model path", [](Options& o, const std::string& v) { o.model = v; }},
      {"-l", "--language", Kind::text, "spoken language ('auto' for auto-detect)",
       [](Options& o, const std::string& v) { o.language = v; }},
      {"-t", "--threads", Kind::integer, "number of threads to use during computation",
       [](Options& o, const std::string& v) { o.threads = std::max(1, to_int("--threads", v)); }},
      {"-bo", "--best-of", Kind::integer, "number of best candidates to keep",
       [](Options& o, const std::string& v) { o.best_of = to_int("--best-of", v); }},
      {"-bs", "--beam-size", Kind::integer, "beam size for beam search (-1: greedy)",
       [](Options& o, const std::string& v) { o.beam_size = to_int("--beam-size", v); }},
      {"-mt", "--max-tokens", Kind::integer, "maximum tokens per segment (0 - no limit)",
       [](Options& o, const std::string& v) { o.max_tokens = std::max(0, to_int("--max-tokens", v)); }},
      {"-nf", "--no-fallback", Kind::flag, "do not use temperature fallback while decoding",
       [](Options& o, const std::string&) { o.no_fallback = true; }},
      {"-ac", "--audio-ctx", Kind::integer, "audio context size (0 - all)",
       [](Options& o, const std::string& v) { o.audio_ctx = std::max(0, to_int("--audio-ctx", v)); }},
      {"-fa", "--flash-attn", Kind::flag, "enable flash attention",
       [](Options& o, const std::string&) { o.flash_attn = true; }},
      {"-nfa", "--no-flash-attn", Kind::flag, "disable flash attention",
       [](Options& o, const std::string&) { o.flash_attn = false; }},
      {"-sns", "--suppress-nst", Kind::flag, "suppress non-speech tokens",
       [](Options& o, const std::string&) { o.suppress_nst = true; }},
      {"-nt", "--no-timestamps", Kind::flag, "do not print timestamps",
       [](Options& o, const std::string&) { o.no_timestamps = true; }},
      {"-tr", "--translate", Kind::flag, "translate from source language to english",
       [](Options& o, const std::string&) { o.translate = true; }},
      {"", "--vad", Kind::flag, "enable voice activity detection",
       [](Options& o, const std::string&) { o.vad = true; }},
      {"-vm", "--vad-model", Kind::text, "voice activity detection model path",
       [](Options& o, const std::string& v) { o.vad_model = v; }},
      {"-vt", "--vad-threshold", Kind::real, "speech probability threshold",
       [](Options& o, const std::string& v) { o.vad_threshold = to_real("--vad-threshold", v); }},
      {"-vspd", "--vad-min-speech-duration-ms", Kind::integer, "shortest speech duration in ms",
       [](Options& o, const std::string& v) { o.vad_min_speech_ms = to_int("--vad-min-speech-duration-ms", v); }},
      {"-vsd", "--vad-min-silence-duration-ms", Kind::integer, "shortest silence that splits speech, in ms",
       [](Options& o, const std::string& v) { o.vad_min_silence_ms = to_int("--vad-min-silence-duration-ms", v); }},
      {"-vmsd", "--vad-max-speech-duration-s", Kind::real, "longest speech segment in seconds (0 - no limit)",
       [](Options& o, const std::string& v) { o.vad_max_speech_s = to_real("--vad-max-speech-duration-s", v); }},
      {"-vp", "--vad-speech-pad-ms", Kind::integer, "padding around detected speech, in ms",
       [](Options& o, const std::string& v) { o.vad_speech_pad_ms = to_int("--vad-speech-pad-ms", v); }},
      {"-vo", "--vad-samples-overlap", Kind::real, "overlap between speech segments, in seconds",
       [](Options& o, const std::string& v) { o.vad_samples_overlap = to_real("--vad-samples-overlap", v); }},
  };
  return table;
}

}  // namespace

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return std::nullopt;
    const Spec* found = nullptr;
    for (const auto& spec : specs()) {
      if (arg == spec.long_name || (*spec.short_name && arg == spec.short_name)) found = &spec;
    }
    if (!found) throw UsageError("unknown option: " + arg);
    if (found->kind == Kind::flag) {
      found->set(options, "");
      continue;
    }
    if (i + 1 >= args.size()) throw UsageError(arg + ": a value is missing");
    found->set(options, args[++i]);
  }
  if (options.vad && options.vad_model.empty()) throw UsageError("--vad needs a model (-vm)");
  return options;
}

std::string help_text(const std::string& program) {
  std::ostringstream out;
  const Options defaults;
  out << "usage: " << program << " [options]\n\noptions:\n";
  out << "  -h,        --help                          show this help message and exit\n";
  for (const auto& spec : specs()) {
    std::string names = *spec.short_name ? std::string(spec.short_name) + "," : std::string();
    names.resize(11, ' ');
    std::string name = spec.long_name;
    if (spec.kind != Kind::flag) name += spec.kind == Kind::text ? " TEXT" : " N";
    name.resize(32, ' ');
    out << "  " << names << name << "  " << spec.help << "\n";
  }
  return out.str();
}

}  // namespace bexlo::whisper_server
