#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.h"

namespace bexlo::tools::ppt2pdf {

struct LibreOfficeOptions {
  std::string program = "soffice";  // looked up on PATH
  std::chrono::milliseconds time_limit{std::chrono::minutes(3)};
};

// PowerPoint (PPT, PPTX) to <outputs_dir>/<base>.pdf with LibreOffice,
// headless, each run with a user profile of its own that is removed
// afterwards. Throws std::runtime_error with the message the task fails with.
Json presentation_to_pdf(const std::string& filename, const std::filesystem::path& inputs_dir,
                         const std::filesystem::path& outputs_dir, const LibreOfficeOptions& options = {});

// The slide size, in English Metric Units, for a first page of w × h points:
// scaled down so its longer side is at most 4032 points (56 inches).
struct SlideSize {
  std::int64_t width;
  std::int64_t height;
};
SlideSize slide_size_for(double w, double h);

// PDF2PPT_DPI as used: default 300, kept within 144..600.
int rendering_dpi(std::int64_t setting);

inline constexpr double kPixelLimit = 60'000'000.0;

// The render scale for a page of w × h points at `dpi`, lowered so that the
// rendered picture holds at most kPixelLimit pixels.
double render_scale(double w, double h, int dpi);

// PDF to <outputs_dir>/<base>.pptx, one lossless picture of each page per
// slide. The input is deleted at the end whatever the outcome; a failure
// leaves no output. Throws std::runtime_error or pdf::PdfError.
Json pdf_to_presentation(const std::string& filename, const std::filesystem::path& inputs_dir,
                         const std::filesystem::path& outputs_dir, int dpi);

}  // namespace bexlo::tools::ppt2pdf
