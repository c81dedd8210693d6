#pragma once
// Subtitle blocks as the recogniser writes them (SRT) and as the tool hands
// them on (SRT, WebVTT, plain text), the spoken language read from the
// recogniser's log, and the file name as FFmpeg's subtitles filter needs it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo::tools::video_translate {

struct Block {
  int index = 0;      // the number the SRT gave the block
  std::string start;  // HH:MM:SS,mmm or HH:MM:SS.mmm, as read
  std::string end;
  std::string text;  // may span several lines
};

// The blocks of an SRT text, in order; anything not shaped like a block
// (a number line, a time line, then text up to the next number line) is skipped.
std::vector<Block> parse_srt(std::string_view srt);

// Numbered from 1 in order: number, "start --> end", text, an empty line.
std::string blocks_to_srt(const std::vector<Block>& blocks);
// "WEBVTT", an empty line, then the blocks as in SRT with "." in the times.
std::string blocks_to_vtt(const std::vector<Block>& blocks);
// The block texts joined by "\n".
std::string blocks_text(const std::vector<Block>& blocks);

// The lower-case language code the recogniser's log names, or "auto".
std::string detect_language(std::string_view log);
// The code's name in its own language for the codes the interface knows,
// otherwise the code in capitals.
std::string language_display(const std::string& code);

// The video filter that burns `srt` into the picture. Every character that
// FFmpeg's option or filter-graph syntax reads specially is escaped at both
// levels, so no file name can end the option, add options or add filters.
std::string burn_in_filter(const std::filesystem::path& srt);

}  // namespace bexlo::tools::video_translate
