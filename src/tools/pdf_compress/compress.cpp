#include "tools/pdf_compress/compress.h"

#include <cstring>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/process.h"
#include "pdf/context.h"
#include "pdf/document.h"
#include "worker/inputs.h"

namespace bexlo::tools::pdf_compress {
namespace {

namespace fs = std::filesystem;

// Ghostscript reads '%' in an output name as a page-number pattern.
std::string escape_percent(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    escaped += c;
    if (c == '%') escaped += '%';
  }
  return escaped;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Ghostscript works page by page; images decoded whole are what grows with
// the input.
constexpr std::uint64_t kGhostscriptBytesPerInputByte = 20;

bool run_ghostscript(const std::string& quality, const fs::path& input, const fs::path& output,
                     const CompressOptions& options) {
  process::Command command;
  command.argv.push_back(options.ghostscript);
  for (auto& argument : ghostscript_arguments(quality, input, output)) command.argv.push_back(std::move(argument));
  command.output = process::Output::Combined;
  command.time_limit = options.ghostscript_time_limit;
  std::error_code ec;
  const auto size = fs::file_size(input, ec);
  command.memory_limit = limits::program_memory(ec ? 0 : size, kGhostscriptBytesPerInputByte);
  const process::Result result = process::run(command);
  if (!result.started) {
    log::warn("Ghostscript (gs) is not installed.");
    return false;
  }
  if (!result.ok()) {
    const std::string said = trimmed(result.output);
    log::warn("Ghostscript compression failed: {}", said.empty() ? result.error : said);
    return false;
  }
  return fs::exists(output);
}

// MuPDF's cleaning save; a document that needs a password is refused by
// the open.
void save_with_mupdf(const fs::path& input, const fs::path& output) {
  pdf::Context context;
  pdf::Document::open(input, context).save_cleaned(output);
}

Json failed() { return Json{{"error", "Failed to compress PDF."}}; }

struct PdfCheck {
  bool opened = false;
  int pages = 0;
  std::optional<std::string> refusal;  // why the file is not worked on at all
};

// The pages come from the one walk of the real page tree every tool uses, so
// a tree whose nodes repeat each other is refused here, at once, rather than
// sending Ghostscript round it until its time limit.
PdfCheck check_pdf(const fs::path& path) {
  PdfCheck check;
  try {
    pdf::Context context;
    const pdf::Document document = pdf::Document::open(path, context);
    check.pages = document.page_count();
    check.opened = true;
  } catch (const pdf::PdfError& e) {
    if (std::strcmp(e.what(), pdf::Document::kPasswordProtected) == 0)
      check.refusal = "Cannot compress a password-protected PDF.";
    else if (std::strcmp(e.what(), pdf::Document::kDamagedTree) == 0)
      check.refusal = e.what();
    // Anything else MuPDF cannot read, Ghostscript may still manage.
  }
  return check;
}

}  // namespace

std::vector<std::string> ghostscript_arguments(const std::string& quality, const fs::path& input,
                                               const fs::path& output) {
  std::string preset = "/screen";
  if (quality == "high") preset = "/ebook";
  if (quality == "normal") preset = "/printer";
  std::vector<std::string> args = {
      "-sDEVICE=pdfwrite", "-dCompatibilityLevel=1.4", "-dPDFSETTINGS=" + preset, "-dNOPAUSE", "-dQUIET", "-dBATCH"};
  if (quality == "extreme") {
    for (const char* extra :
         {"-dColorImageResolution=120", "-dGrayImageResolution=120", "-dMonoImageResolution=120", "-dPrinted=false"})
      args.emplace_back(extra);
  }
  args.push_back("-sOutputFile=" + escape_percent(output.string()));
  args.push_back(input.string());
  return args;
}

Json compress_pdf(const std::string& filename, const std::string& quality, const fs::path& inputs_dir,
                  const fs::path& outputs_dir, const CompressOptions& options) {
  const auto stored = worker::stored_input(inputs_dir, filename);
  if (!stored) return Json{{"error", "Input file not found."}};
  const fs::path input = *stored;
  std::error_code ec;

  const std::string output_name = fs::path(filename).stem().string() + "_compressed.pdf";
  fs::create_directories(outputs_dir);
  const fs::path output = outputs_dir / output_name;
  // Both ways write beside the output; only a finished file is renamed into place.
  // This run's own, so a second run of the same task cannot clobber it.
  const fs::path part = unique_part_path(output);

  // Ghostscript "succeeds" on a document it cannot read without the
  // password, writing an empty one; neither way can do anything with it.
  const PdfCheck before = check_pdf(input);
  if (before.refusal) {
    log::error("Not compressing {}: {}", filename, *before.refusal);
    return Json{{"error", *before.refusal}};
  }
  bool done = run_ghostscript(quality, input, part, options);
  if (done && before.opened && check_pdf(part).pages != before.pages) {
    log::warn("Ghostscript compression failed: the result lost pages.");
    done = false;
  }
  if (!done) {
    fs::remove(part, ec);
    log::info("Using MuPDF's compression instead of Ghostscript.");
    try {
      save_with_mupdf(input, part);
      done = fs::exists(part);
    } catch (const std::exception& e) {
      log::error("MuPDF compression failed: {}", e.what());
    }
  }
  if (!done) {
    fs::remove(part, ec);
    return failed();
  }

  bool unchanged = false;
  try {
    unchanged = fs::file_size(part) >= fs::file_size(input);
    if (unchanged) fs::copy_file(input, part, fs::copy_options::overwrite_existing);
    fs::rename(part, output);
  } catch (const std::exception& e) {
    log::error("Could not store the compressed PDF: {}", e.what());
    fs::remove(part, ec);
    return failed();
  }
  Json record{{"download_url", "/outputs/" + output_name}, {"output_file", output_name}};
  // The input handed back as it was must not pass for a smaller file.
  if (unchanged) {
    record["unchanged"] = true;
    record["status"] = "The PDF was already as small as this level makes it; it is returned unchanged.";
  }
  return record;
}

}  // namespace bexlo::tools::pdf_compress
