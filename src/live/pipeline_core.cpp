#include "live/pipeline_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "live/logging.h"
#include "live/text_rules.h"
#include "unicode/unicode.h"

namespace bexlo::live {

namespace {

constexpr std::size_t kRecentKept = 10;
constexpr std::size_t kContextKept = 3;
constexpr std::size_t kBatchSize = 3;
constexpr double kDuplicateSimilarity = 0.96;
constexpr double kNoSpeechLimit = 0.65;
constexpr double kLogprobLimit = -0.45;
constexpr double kShortestCorrection = 0.85;
// A fix of recognition errors joins, drops or swaps words; a reply much
// longer than the final is the model explaining or inventing (a small model
// answers a sentence with nothing to fix with its instructions), never a
// correction to show viewers.
constexpr double kLongestCorrection = 1.5;
constexpr std::size_t kLongerCorrectionSlack = 10;  // characters, for short finals

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string segments_text(const std::vector<WindowSegment>& segments, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += segments[i].text;
  return out;
}

std::string strip(std::string_view text) {
  const std::u32string t = unicode::decode(text);
  return unicode::encode(unicode::strip(t));
}

std::size_t chars(std::string_view text) { return unicode::decode(text).size(); }

// Why a window's segments are not trusted, or nothing.
std::optional<std::string> untrusted(const std::vector<WindowSegment>& segments) {
  double no_speech = 0.0;
  double logprob = 0.0;
  for (const WindowSegment& s : segments) no_speech += s.no_speech_prob, logprob += s.avg_logprob;
  no_speech /= static_cast<double>(segments.size());
  logprob /= static_cast<double>(segments.size());
  if (no_speech > kNoSpeechLimit) return fmt::format("no_speech_prob={:.2f} (müzik/sessizlik)", no_speech);
  if (logprob < kLogprobLimit) return fmt::format("avg_logprob={:.2f} (çok düşük güven)", logprob);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> group_into_sentences(const std::vector<WindowSegment>& segments) {
  std::vector<std::string> groups;
  std::string current;
  for (const WindowSegment& s : segments) {
    current += s.text;
    if (ends_sentence(strip(s.text))) {
      groups.push_back(strip(current));
      current.clear();
    }
  }
  if (const std::string rest = strip(current); !rest.empty()) groups.push_back(rest);
  std::vector<std::string> sentences;
  for (const std::string& group : groups)
    for (std::string& sentence : split_sentences(group)) sentences.push_back(std::move(sentence));
  return sentences;
}

std::optional<std::string> single_correction_text(long long number, const std::string& final_text,
                                                  const std::string& cleaned, const std::string& tail) {
  const std::string full = tail.empty() ? cleaned : strip(cleaned + " " + tail);
  const std::size_t before = chars(final_text);
  const std::size_t after = chars(full);
  if (static_cast<double>(after) < kShortestCorrection * static_cast<double>(before)) {
    logger("pipeline")->warn("  LLM [seg={}] çok kısalttı ({}→{}), atlandı.", number, before, after);
    return std::nullopt;
  }
  if (static_cast<double>(after) > kLongestCorrection * static_cast<double>(before) + kLongerCorrectionSlack) {
    logger("pipeline")->warn("  LLM [seg={}] metni uzattı ({}→{}), atlandı.", number, before, after);
    return std::nullopt;
  }
  if (full.empty() || full == final_text) {
    logger("pipeline")->info("  LLM değişmedi [seg={}]", number);
    return std::nullopt;
  }
  logger("pipeline")->info("  LLM düzeltme [seg={}]: {} → {}", number, repr(final_text), repr(full));
  return full;
}

std::vector<BatchPiece> batch_pieces(const std::vector<std::pair<long long, std::string>>& finals) {
  std::vector<BatchPiece> pieces;
  for (const auto& [number, text] : finals) {
    PrefixAndTail split = split_at_last_sentence(text);
    if (split.complete.empty()) {
      pieces.push_back({text, ""});
    } else {
      pieces.push_back({std::move(split.complete), std::move(split.tail)});
    }
  }
  return pieces;
}

std::vector<PipelineEvent> batch_corrections(const std::vector<std::pair<long long, std::string>>& finals,
                                             const std::vector<BatchPiece>& pieces,
                                             const std::vector<std::string>& cleaned, double seconds) {
  std::vector<PipelineEvent> events;
  for (std::size_t i = 0; i < finals.size() && i < pieces.size() && i < cleaned.size(); ++i) {
    const std::string full = pieces[i].tail.empty() ? cleaned[i] : strip(cleaned[i] + " " + pieces[i].tail);
    if (full.empty() || full == finals[i].second) continue;
    logger("pipeline")
        ->info("  Toplu LLM [seg={}, {:.2f}s]: {} → {}", finals[i].first, seconds, repr(finals[i].second), repr(full));
    events.push_back({"correction", full, finals[i].first});
  }
  if (events.empty()) logger("pipeline")->debug("  Toplu LLM [{:.2f}s]: değişiklik yok.", seconds);
  return events;
}

PipelineCore::PipelineCore(PipelineSettings settings, bool cleaner_present)
    : settings_(std::move(settings)), cleaner_present_(cleaner_present) {}

double PipelineCore::buffered_seconds() const {
  return static_cast<double>(buffer_.size()) / (2.0 * settings_.sample_rate);
}

std::size_t PipelineCore::bytes_of(double seconds) const {
  // Whole samples, rounded down; the small margin keeps 1.41 s from becoming
  // one sample less through binary rounding.
  const double samples = std::floor(std::max(0.0, seconds) * settings_.sample_rate + 1e-6);
  return static_cast<std::size_t>(samples) * 2;
}

std::size_t PipelineCore::required_bytes() const {
  return bytes_of(first_done_ ? settings_.inference_window_sec : settings_.initial_audio_sec);
}

std::string PipelineCore::window() const {
  return buffer_.substr(0, std::min(buffer_.size(), bytes_of(settings_.inference_window_sec)));
}

void PipelineCore::consume_seconds(double seconds) { buffer_.erase(0, std::min(buffer_.size(), bytes_of(seconds))); }

std::string PipelineCore::context() const {
  return joined(std::vector<std::string>(context_.begin(), context_.end()), " ");
}

void PipelineCore::emit_partial(const std::string& text) {
  const std::string cleaned = collapse_stutter(clean_ellipsis(text));
  if (cleaned == last_partial_) return;
  last_partial_ = cleaned;
  out_->push_back({PipelineAction::Kind::event, {"partial", cleaned, std::nullopt}, {}, {}});
}

bool PipelineCore::emit_final(const std::string& text) {
  if (is_known_hallucination(text, settings_.subtitler_initials)) return false;
  for (const std::string& recent : recent_) {
    const double ratio = similarity(text, recent);
    if (ratio >= kDuplicateSimilarity) {
      logger("pipeline")
          ->warn("Tekrar halüsinasyon filtrelendi (benzerlik={:.2f}): {}", ratio, repr(first_chars(text, 60)));
      return false;
    }
  }
  const long long number = ++final_counter_;
  out_->push_back({PipelineAction::Kind::event, {"final", text, number}, {}, {}});
  const PrefixAndTail split = split_at_last_sentence(text);
  if (cleaner_present_) {
    if (split.complete.empty()) {
      logger("pipeline")->debug("  LLM atlandı [seg={}]: tam cümle yok.", number);
    } else {
      out_->push_back(
          {PipelineAction::Kind::correction, {}, {number, text, split.complete, split.tail, context()}, {}});
    }
  }
  for (std::string& sentence : split_sentences(text)) recent_.push_back(std::move(sentence));
  while (recent_.size() > kRecentKept) recent_.pop_front();
  if (!split.complete.empty()) context_.push_back(split.complete);
  while (context_.size() > kContextKept) context_.pop_front();
  batch_.emplace_back(number, text);
  if (batch_.size() >= kBatchSize) {
    if (cleaner_present_) out_->push_back({PipelineAction::Kind::batch, {}, {}, {batch_, context()}});
    batch_.clear();
  }
  return true;
}

void PipelineCore::commit_texts(const std::vector<std::string>& texts, bool forced) {
  const char* tag = forced ? "ZORLA COMMIT" : "COMMIT (cümle sınırı)";
  for (const std::string& raw : texts) {
    std::string text = collapse_stutter(clean_ellipsis(raw));
    text = apply_overlap_trim(text, last_commit_tail_, recent_);
    if (text.empty()) continue;
    last_commit_tail_ = text;
    const std::vector<std::string> kept = dedupe_sentences(split_sentences(text), recent_);
    if (kept.empty()) continue;
    std::string final_text = joined(kept, " ");
    if (previous_ended_sentence_) final_text = capitalize_first(final_text);
    if (emit_final(final_text)) {
      previous_ended_sentence_ = ends_sentence(final_text);
      logger("pipeline")->info("  {}: {}", tag, first_chars(final_text, 80));
    } else {
      logger("pipeline")->info("  {} (filtrelendi): {}", tag, first_chars(final_text, 80));
    }
  }
}

std::vector<PipelineAction> PipelineCore::complete_cycle(std::size_t window_bytes, const WindowRecognition& result,
                                                         double seconds_taken) {
  std::vector<PipelineAction> actions;
  out_ = &actions;
  first_done_ = true;
  const double window_sec = static_cast<double>(window_bytes) / (2.0 * settings_.sample_rate);
  const std::vector<WindowSegment>& segments = result.segments;
  const std::string text = strip(segments_text(segments, 0, segments.size()));
  logger("pipeline")
      ->info("Transkripsiyon: {:.1f}s ses -> {} segment ({:.2f}s)", window_sec, segments.size(), seconds_taken);
  if (!segments.empty()) logger("pipeline")->info("  Metin: {}", first_chars(text, 120));

  const bool full_window = window_sec >= settings_.max_buffer_sec;
  if (segments.empty()) {
    emit_partial("");
    if (full_window) {
      consume_seconds(window_sec - settings_.overlap_sec);
      logger("pipeline")->info("Sessiz {:.1f}s pencere ilerletildi.", window_sec - settings_.overlap_sec);
    }
  } else if (const std::optional<std::string> reason = untrusted(segments)) {
    logger("pipeline")->warn("Güvensiz transkript yayınlanmadı: {}; {}", *reason, repr(first_chars(text, 100)));
    emit_partial("");
    if (full_window) {
      consume_seconds(window_sec - settings_.overlap_sec);
      logger("pipeline")->info("Güvensiz {:.1f}s pencere atlandı.", window_sec - settings_.overlap_sec);
    }
  } else if (!full_window) {
    // Too little audio for anything final: a preview only.
    emit_partial(text);
  } else {
    std::optional<std::size_t> commit;
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (ends_sentence(strip(segments[i].text))) commit = i;
    const double reported = result.audio_seconds.value_or(0.0);
    const double analysed = std::min(reported > 0.0 ? reported : window_sec, window_sec);
    if (commit) {
      commit_texts(
          group_into_sentences({segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(*commit + 1)}), false);
      consume_seconds(std::max(0.0, std::min(segments[*commit].end, analysed) - settings_.overlap_sec));
      last_partial_.clear();
      const std::string pending = strip(segments_text(segments, *commit + 1, segments.size()));
      if (!pending.empty()) emit_partial(pending);
    } else {
      const PrefixAndTail split = complete_prefix_and_tail(clean_ellipsis(segments_text(segments, 0, segments.size())));
      if (!split.complete.empty()) commit_texts(split_sentences(split.complete), true);
      consume_seconds(std::max(0.0, analysed - settings_.overlap_sec));
      emit_partial(split.tail);
    }
  }
  out_ = nullptr;
  return actions;
}

}  // namespace bexlo::live
