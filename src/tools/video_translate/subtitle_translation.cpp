#include "tools/video_translate/subtitle_translation.h"

#include <algorithm>
#include <stdexcept>

namespace bexlo::tools::video_translate {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string strip(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// "[digits]" at the start of `line`: the number (-1 when too large to be a
// block's) and the rest after optional white space.
bool numbered_line(std::string_view line, long long& number, std::string_view& rest) {
  if (line.empty() || line.front() != '[') return false;
  std::size_t i = 1;
  number = 0;
  while (i < line.size() && is_digit(line[i])) {
    if (number >= 0) number = number > 100'000'000 ? -1 : number * 10 + (line[i] - '0');
    ++i;
  }
  if (i == 1 || i >= line.size() || line[i] != ']') return false;
  ++i;
  while (i < line.size() && is_space(line[i])) ++i;
  rest = line.substr(i);
  return true;
}

std::string system_message(const std::string& target) {
  return "You are a professional subtitle translator. Translate each of the following subtitle lines into " + target +
         ".\nRules:\n"
         "- Keep the exact [number] prefix of each line.\n"
         "- Do not skip, omit or merge lines.\n"
         "- Do not add lines.\n"
         "- Do not summarize or paraphrase.\n"
         "- Keep brand names, technical terms, code, variable names and proper nouns unchanged.\n"
         "- Translate naturally, not word for word.\n"
         "- Preserve the tone, humour and style.\n"
         "- Output only the translated lines.";
}

}  // namespace

std::string target_name(const std::string& target_code) { return target_code == "tr" ? "Turkish" : "English"; }

std::vector<ml::ChatMessage> chunk_messages(const std::vector<Block>& chunk, const std::string& target) {
  std::string user;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) user += '\n';
    user += "[" + std::to_string(chunk[i].index) + "] " + chunk[i].text;
  }
  return {{"system", system_message(target)}, {"user", user}};
}

std::map<int, std::string> parse_reply(std::string_view reply, const std::vector<int>& wanted) {
  std::map<int, std::string> entries;
  bool open = false;
  long long number = 0;
  std::string text;
  auto close = [&] {
    if (open && number >= 0 && std::find(wanted.begin(), wanted.end(), number) != wanted.end()) {
      entries[static_cast<int>(number)] = strip(text);
    }
  };
  std::size_t from = 0;
  while (from <= reply.size()) {
    const auto to = reply.find('\n', from);
    const std::string_view line = reply.substr(from, to == std::string_view::npos ? reply.size() - from : to - from);
    long long line_number = 0;
    std::string_view rest;
    if (numbered_line(line, line_number, rest)) {
      close();
      open = true;
      number = line_number;
      text.assign(rest);
    } else if (open) {
      text += '\n';
      text += line;
    }
    if (to == std::string_view::npos) break;
    from = to + 1;
  }
  close();
  return entries;
}

std::vector<Block> translate_chunks_with_llm(const std::vector<Block>& blocks, const std::string& target_code,
                                             const ModelFactory& load_model) {
  const std::string target = target_name(target_code);
  std::unique_ptr<ml::TextModel> model = load_model();
  if (!model) throw std::runtime_error("The translation model could not be loaded.");
  ml::Sampling sampling;
  sampling.max_tokens = 2048;
  sampling.temperature = 0.1;

  std::vector<Block> translated;
  translated.reserve(blocks.size());
  for (std::size_t first = 0; first < blocks.size(); first += kChunkSize) {
    const std::vector<Block> chunk(
        blocks.begin() + static_cast<std::ptrdiff_t>(first),
        blocks.begin() + static_cast<std::ptrdiff_t>(std::min(blocks.size(), first + kChunkSize)));
    std::vector<int> numbers;
    for (const auto& block : chunk) numbers.push_back(block.index);
    const ml::Completion reply = model->chat(chunk_messages(chunk, target), sampling);
    const auto entries = parse_reply(reply.text, numbers);
    for (const auto& block : chunk) {
      Block out = block;
      if (const auto found = entries.find(block.index); found != entries.end() && !found->second.empty()) {
        out.text = found->second;
      }
      translated.push_back(std::move(out));
    }
  }
  return translated;
}

}  // namespace bexlo::tools::video_translate
