/*
 * Prepares requests for a language model and tidies its answers. It works out how long a summary
 * may be, builds the system and user texts for summarizing or for Markdown formatting, and removes
 * a code fence put around the Markdown that comes back. The functions keep no state.
 */
#include "tools/summarize/prompts.h"

#include <algorithm>

#include "unicode/unicode.h"

namespace bexlo::tools::summarize {
namespace {

std::string strip(std::string_view text) { return unicode::encode(unicode::strip(unicode::decode(text))); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// The target is 30% of the input, within 40 to 450, and the ceiling three times the target, within
// 160 to 1024. 1000 words give 300 and 900; 100 words give 40 and 160; 2000 words give 450 and
// 1024. The ceiling follows the target after limiting, not the raw share.
SummaryLength summary_length(std::size_t input_words) {
  const auto target = std::clamp(static_cast<long long>(static_cast<double>(input_words) * 0.30), 40LL, 450LL);
  const auto ceiling = std::clamp(static_cast<long long>(static_cast<double>(target) * 3.0), 160LL, 1024LL);
  return {static_cast<int>(target), static_cast<int>(ceiling)};
}

// No value, an empty one and exactly "Auto Detect" all mean that no language is forced;
// summary_prompt then asks for the language of the source.
std::optional<std::string> summary_language(const std::optional<std::string>& requested) {
  if (!requested || requested->empty() || *requested == "Auto Detect") return std::nullopt;
  return requested;
}

// A chosen language is named in both the system and the user text. The source text goes in
// unchanged, after all instructions.
Prompt summary_prompt(std::string_view text, int target_words, const std::optional<std::string>& language,
                      bool from_web_page) {
  Prompt prompt;
  prompt.system = "You are a precise summarizer.";
  if (language) prompt.system += " Write only in " + *language + ".";
  std::string instruction = "Summarize the text below in at most " + std::to_string(target_words) +
                            " words. Preserve the main ideas and the essential facts. State each fact only once. "
                            "Do not repeat or restate yourself, do not pad, do not add comments, and do not copy "
                            "navigation text. Output only the summary, ";
  instruction += language ? "in " + *language + "." : std::string("using the same language as the source.");
  if (from_web_page) {
    instruction +=
        " The text comes from a web page: focus on the page's purpose and core content, not on menus or "
        "boilerplate.";
  }
  prompt.user = instruction + "\n\nText:\n" + std::string(text);
  return prompt;
}

Prompt markdown_prompt(std::string_view text) {
  Prompt prompt;
  prompt.system =
      "You are an expert Markdown formatting assistant. Your only task is to turn the raw text you are given into "
      "well-structured Markdown.\n"
      "CRITICAL RULES:\n"
      "1. Do NOT summarize or shorten the text. Keep every sentence, paragraph and detail.\n"
      "2. Add Markdown formatting for structure: headings with # or ##, bullet points with -, and bold with **.\n"
      "3. Add no conversational filler. Output only the formatted text.";
  prompt.user = "Format this text into Markdown:\n\n" + std::string(text);
  return prompt;
}

std::string strip_markdown_fence(std::string_view output) {
  std::string text = strip(output);
  // The longer opening is tested first; otherwise the plain fence would match and leave the word
  // "markdown" in the text. 11 is the length of that opening.
  if (starts_with(text, "```markdown")) {
    text = strip(std::string_view(text).substr(11));
  } else if (starts_with(text, "```")) {
    text = strip(std::string_view(text).substr(3));
  }
  // Runs whether or not an opening fence was found. The size test keeps the subtraction from
  // wrapping when the text is shorter than a fence, for example empty after a lone opening one.
  if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) {
    text = strip(std::string_view(text).substr(0, text.size() - 3));
  }
  return text;
}

}  // namespace bexlo::tools::summarize
