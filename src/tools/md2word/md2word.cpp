#include "tools/md2word/md2word.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/ids.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/process.h"
#include "worker/inputs.h"
#include "core/files.h"

namespace bexlo::tools::md2word {
namespace {

namespace fs = std::filesystem;

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

Json error(const std::string& message) { return Json{{"error", message}}; }

// Pictures are replaced by their alternative text: a Markdown document must
// not pull local files (other users' outputs, system files) or web addresses
// into the Word file. Pandoc's own sandbox cannot be used: in the Debian
// release it also locks Pandoc out of its Word template.
constexpr const char* kPictureFilter = "function Image(el) return el.caption end\n";

bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    int more = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, min = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

std::string too_large(std::uint64_t size, std::uint64_t limit) {
  return "The Markdown text is too large (" + limits::describe_bytes(size) + "); at most " +
         limits::describe_bytes(limit) + " can be converted.";
}

// Measured: Pandoc's peak is about 150 bytes for each byte of Markdown
// (280 MiB for 1 MiB, 750 MiB for 5 MiB); the rest is headroom.
constexpr std::uint64_t kPandocBytesPerInputByte = 250;

}  // namespace

Json markdown_to_word(const std::optional<std::string>& filename, const std::optional<std::string>& raw_text,
                      const fs::path& inputs_dir, const fs::path& outputs_dir, const Md2WordOptions& options,
                      const std::string& task_id) {
  fs::path input;
  std::string base;
  std::error_code ec;
  if (filename.has_value()) {
    const auto stored = worker::stored_input(inputs_dir, *filename);
    if (!stored) return error("Input file not found.");
    input = *stored;
    base = fs::path(*filename).stem().string();
    if (const auto size = fs::file_size(input, ec); !ec && size > options.max_input_bytes)
      return error(too_large(size, options.max_input_bytes));
    // Pandoc would read other encodings as Latin-1 and garble the text.
    if (!is_utf8(files::read_file(input))) return error("The Markdown file is not UTF-8 text.");
  } else if (raw_text.has_value() && !raw_text->empty()) {
    if (raw_text->size() > options.max_input_bytes) return error(too_large(raw_text->size(), options.max_input_bytes));
    // Each paste is stored and converted under a name of its own (its
    // task's id), so two pastes in flight never overwrite each other's
    // input or output, and each job downloads its own document.
    base = "pasted_text_" + name_token(task_id);
    fs::create_directories(inputs_dir);
    input = inputs_dir / (base + ".md");
    write_file_atomically(input, *raw_text);
  } else {
    return error("No input provided.");
  }

  const std::string output_name = base + "_converted.docx";
  fs::create_directories(outputs_dir);
  const fs::path output = outputs_dir / output_name;
  const fs::path part = outputs_dir / (output_name + "." + uuid_v4() + ".part.docx");
  fs::remove(part, ec);

  const fs::path filter = fs::temp_directory_path() / ("bexlo-md2word-" + uuid_v4() + ".lua");
  write_file_atomically(filter, kPictureFilter);
  process::Command command;
  command.argv = {options.pandoc,      "-f",    "gfm",          input.string(), "-o", part.string(),
                  "--highlight-style", "tango", "--lua-filter", filter.string()};
  command.output = process::Output::Combined;
  command.time_limit = options.time_limit;
  const auto input_size = fs::file_size(input, ec);
  command.memory_limit = limits::program_memory(ec ? 0 : input_size, kPandocBytesPerInputByte);
  const process::Result result = process::run(command);
  fs::remove(filter, ec);
  if (!result.ok()) {
    fs::remove(part, ec);
    if (command.memory_limit && !result.timed_out && limits::ran_out_of_memory(result.output, result.signal)) {
      log::error("Pandoc ran out of memory (limit {}): {}", limits::describe_bytes(*command.memory_limit),
                 trimmed(result.output));
      return error("The conversion needed more memory than its limit of " +
                   limits::describe_bytes(*command.memory_limit) + "; try a smaller Markdown file.");
    }
    const std::string said = result.started ? trimmed(result.output) : "";
    const std::string cause = said.empty() ? result.error : said;
    log::error("Pandoc error: {}", cause);
    return error("Pandoc conversion failed: " + cause);
  }
  if (!fs::is_regular_file(part, ec)) return error("Conversion failed for unknown reasons.");
  fs::rename(part, output);
  return Json{{"download_url", "/outputs/" + output_name}, {"output_file", output_name}};
}

}  // namespace bexlo::tools::md2word
