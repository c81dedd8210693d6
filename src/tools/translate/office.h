#pragma once
#include <chrono>
#include <filesystem>
#include <string>

namespace bexlo::tools::translate {

struct LibreOfficeOptions {
  std::string program = "libreoffice";  // looked up on PATH
  std::chrono::milliseconds time_limit{std::chrono::minutes(5)};
};

// DOCX to PDF with LibreOffice, headless, with a user profile of its own
// that is removed afterwards. The PDF is made in a private folder and moved
// to `pdf` only when complete. Throws std::runtime_error with the message the
// task fails with.
void docx_to_pdf(const std::filesystem::path& docx, const std::filesystem::path& pdf,
                 const LibreOfficeOptions& options = {});

}  // namespace bexlo::tools::translate
