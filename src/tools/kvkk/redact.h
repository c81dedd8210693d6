#pragma once
// The redaction task: a stored PDF has its personal data blacked out and
// removed page by page; a plain-text file has it replaced by "[MASKED]".
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"
#include "tools/kvkk/sensitive.h"

namespace bexlo::tools::kvkk {

struct Places {
  std::filesystem::path inputs_dir;   // inputs are read only from here
  std::filesystem::path outputs_dir;  // "redacted_<input name>" is written here
};

// The preview of a redacted text: its first 1000 characters, two line feeds
// and "[...]" (the marker stands even after a shorter text).
std::string preview_of(std::string_view text);

// Redacts `input` for the options (see parse_options) and answers the
// task's record: {"download_url"} for a PDF, {"full_text", "download_url"}
// for a text file, {"error": message} for any failure, with no output left
// behind. `progress` hears a step per PDF page.
Json redact_file(const std::filesystem::path& input, const Json& options, const Places& places,
                 const RecogniserSource& recogniser, const std::function<void(const std::string&)>& progress = {});

}  // namespace bexlo::tools::kvkk
