#pragma once
// The two tasks of worker-summarize: a short summary of a text, a PDF or a
// web page, and raw text turned into Markdown. Both answer in the record.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "ml/text_model.h"
#include "tools/summarize/sources.h"

namespace bexlo::tools::summarize {

// The worker's model, loaded by the first call that needs it; nullptr when
// there is none.
using ModelSource = std::function<ml::TextModel*()>;

inline constexpr const char* kSummaryModelMissing = "Yerel özetleme modeli yüklenemedi.";
inline constexpr const char* kMarkdownModelMissing = "Yerel Markdown modeli yüklenemedi.";

struct SummarizeRequest {
  std::optional<std::string> filename;  // in inputs_dir
  std::optional<std::string> raw_text;  // pasted text, or a single web address
  std::optional<std::string> summary_language;
};

struct SummarizeContext {
  std::filesystem::path inputs_dir;
  FetchOptions fetch;
};

// {"status": "Summary generated successfully", "full_text": one sentence a
// line}. Input of fewer than 50 words without a summary language comes back
// cleaned without asking the model. Throws std::runtime_error with the
// message the task fails with.
Json process_summarize(const SummarizeRequest& request, const SummarizeContext& context, const ModelSource& model);

// {"status": "Markdown generated successfully", "full_text": the Markdown}.
Json process_text2markdown(const std::optional<std::string>& raw_text, const ModelSource& model);

// The sampling of each task.
ml::Sampling summary_sampling(int token_ceiling);
ml::Sampling markdown_sampling();

}  // namespace bexlo::tools::summarize
