#pragma once
// What the summary and Markdown tasks ask the model, and how much.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bexlo::tools::summarize {

inline constexpr std::size_t kShortInputWords = 50;

struct SummaryLength {
  int target_words;   // asked of the model
  int token_ceiling;  // the engine's hard stop
};

// 30 % of the input's words within 40..450, and 3 tokens a target word
// within 160..1024.
SummaryLength summary_length(std::size_t input_words);

// The language a summary is asked in: none for null, "" or "Auto Detect"
// (the source's own language), otherwise the name as given.
std::optional<std::string> summary_language(const std::optional<std::string>& requested);

struct Prompt {
  std::string system;
  std::string user;
};

Prompt summary_prompt(std::string_view text, int target_words, const std::optional<std::string>& language,
                      bool from_web_page);
Prompt markdown_prompt(std::string_view text);

// Markdown output without the code fence a model likes to wrap it in:
// a leading "```markdown" (or bare "```") and a trailing "```", stripped.
std::string strip_markdown_fence(std::string_view output);

}  // namespace bexlo::tools::summarize
