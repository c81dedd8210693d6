#include "tools/summarize/summarize.h"

#include <stdexcept>
#include <system_error>

#include "core/log.h"
#include "tools/summarize/cleanup.h"
#include "tools/summarize/prompts.h"
#include "unicode/unicode.h"
#include "worker/inputs.h"

namespace bexlo::tools::summarize {
namespace {

namespace fs = std::filesystem;

std::string strip(std::string_view text) { return unicode::encode(unicode::strip(unicode::decode(text))); }

ml::TextModel& require(const ModelSource& source, const char* missing) {
  ml::TextModel* model = source ? source() : nullptr;
  if (model == nullptr) throw std::runtime_error(missing);
  return *model;
}

std::string run(ml::TextModel& model, const Prompt& prompt, const ml::Sampling& sampling, bool* truncated) {
  const ml::Completion completion = model.complete(ml::chatml_prompt(prompt.system, prompt.user), sampling);
  if (truncated) *truncated = completion.finish_reason == "length";
  return completion.text;
}

}  // namespace

ml::Sampling summary_sampling(int token_ceiling) {
  ml::Sampling sampling;
  sampling.max_tokens = token_ceiling;
  sampling.temperature = 0.15;
  sampling.top_p = 0.85;
  sampling.repeat_penalty = 1.28;
  sampling.frequency_penalty = 0.25;
  sampling.presence_penalty = 0.05;
  sampling.stop = {"<|im_end|>", "<|im_start|>"};
  return sampling;
}

ml::Sampling markdown_sampling() {
  ml::Sampling sampling;
  sampling.max_tokens = 2048;
  sampling.temperature = 0.3;
  sampling.stop = {"<|im_end|>"};
  return sampling;
}

Json process_summarize(const SummarizeRequest& request, const SummarizeContext& context, const ModelSource& model) {
  std::string text;
  bool from_web_page = false;
  if (request.filename && !request.filename->empty()) {
    text = extract_text_from_file(worker::existing_input(context.inputs_dir, *request.filename));
  } else if (request.raw_text && !request.raw_text->empty()) {
    const std::string pasted = strip(*request.raw_text);
    if (is_web_address(pasted)) {
      log::info("Detected URL. Extracting text from {}...", pasted);
      text = extract_text_from_url(pasted, context.fetch);
      from_web_page = true;
    } else {
      text = pasted;
    }
  } else {
    throw std::runtime_error("Either filename or raw_text must be provided");
  }
  if (strip(text).empty()) throw std::runtime_error("No text could be extracted to summarize.");

  text = limit_input(text);
  const std::size_t words = normalized_words(text).size();
  const std::optional<std::string> language = summary_language(request.summary_language);
  if (words < kShortInputWords && !language) {
    return Json{{"status", "Summary generated successfully"}, {"full_text", deduplicate_generated_text(strip(text))}};
  }

  ml::TextModel& llm = require(model, kSummaryModelMissing);
  const SummaryLength length = summary_length(words);
  const Prompt prompt = summary_prompt(text, length.target_words, language, from_web_page);
  bool truncated = false;
  const std::string output = run(llm, prompt, summary_sampling(length.token_ceiling), &truncated);
  return Json{{"status", "Summary generated successfully"}, {"full_text", finalize_summary(strip(output), truncated)}};
}

Json process_text2markdown(const std::optional<std::string>& raw_text, const ModelSource& model) {
  // The model comes first, as the worker always did: a broken model fails
  // even an empty request with the model's error.
  ml::TextModel& llm = require(model, kMarkdownModelMissing);
  if (!raw_text || strip(*raw_text).empty()) throw std::runtime_error("No text provided to format.");
  const std::string text = limit_input(*raw_text);
  const std::string output = run(llm, markdown_prompt(text), markdown_sampling(), nullptr);
  return Json{{"status", "Markdown generated successfully"}, {"full_text", strip_markdown_fence(output)}};
}

}  // namespace bexlo::tools::summarize
