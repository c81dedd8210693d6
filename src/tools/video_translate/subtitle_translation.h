#pragma once
// Subtitle blocks translated on a language model, fifteen at a time, each
// line carrying its block's number so the reply can be matched back.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ml/text_model.h"
#include "tools/video_translate/subtitles.h"

namespace bexlo::tools::video_translate {

inline constexpr std::size_t kChunkSize = 15;

// "Turkish" for "tr", "English" for every other code.
std::string target_name(const std::string& target_code);

// The system and user messages for one chunk.
std::vector<ml::ChatMessage> chunk_messages(const std::vector<Block>& chunk, const std::string& target);

// The entries of a reply by block number: a line starting "[n]" opens entry
// n, other lines join the open entry; lines before the first entry and
// numbers not in `wanted` are dropped.
std::map<int, std::string> parse_reply(std::string_view reply, const std::vector<int>& wanted);

// The model for one run, loaded when the first chunk needs it.
using ModelFactory = std::function<std::unique_ptr<ml::TextModel>()>;

// Same count, order and times; a block the reply leaves out or empty keeps
// its recognised text. The model is released before returning.
std::vector<Block> translate_chunks_with_llm(const std::vector<Block>& blocks, const std::string& target_code,
                                             const ModelFactory& load_model);

}  // namespace bexlo::tools::video_translate
