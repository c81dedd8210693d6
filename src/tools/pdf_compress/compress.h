#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::pdf_compress {

struct CompressOptions {
  std::string ghostscript = "gs";  // looked up on PATH
  std::chrono::milliseconds ghostscript_time_limit{std::chrono::minutes(10)};
};

// Ghostscript's arguments (after the program name) for one level: "extreme"
// is /screen with 120 dpi images, "high" /ebook, "normal" /printer, and any
// other value plain /screen.
std::vector<std::string> ghostscript_arguments(const std::string& quality, const std::filesystem::path& input,
                                               const std::filesystem::path& output);

// Makes <outputs_dir>/<base>_compressed.pdf from <inputs_dir>/<filename>:
// Ghostscript first, MuPDF's cleaning save when Ghostscript is missing or
// fails, and the input itself when neither made it smaller. Every failure is
// answered inside the record ({"error": ...}); nothing half-written is left.
Json compress_pdf(const std::string& filename, const std::string& quality, const std::filesystem::path& inputs_dir,
                  const std::filesystem::path& outputs_dir, const CompressOptions& options = {});

}  // namespace bexlo::tools::pdf_compress
