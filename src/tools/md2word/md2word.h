#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"

namespace bexlo::tools::md2word {

struct Md2WordOptions {
  std::string pandoc = "pandoc";  // looked up on PATH
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
  // Larger Markdown is refused before Pandoc runs: Pandoc needs about 150
  // bytes of memory per byte of it, and about 2 s per MiB.
  std::uint64_t max_input_bytes = 10 * 1024 * 1024;
};

// Converts the stored Markdown file <inputs_dir>/<filename>, or else the
// pasted `raw_text`, to <outputs_dir>/<base>_converted.docx (base
// "pasted_text_<task_id>" for a pasted text, a fresh id when `task_id` cannot
// stand in a file name). A file wins over a text. Refusals and Pandoc's
// failures are answered inside the record as {"error": ...}; anything else
// throws, and the task answers that inside its record too.
Json markdown_to_word(const std::optional<std::string>& filename, const std::optional<std::string>& raw_text,
                      const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
                      const Md2WordOptions& options = {}, const std::string& task_id = {});

}  // namespace bexlo::tools::md2word
