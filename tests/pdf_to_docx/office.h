#pragma once
// LibreOffice and Pandoc as independent readers and makers of documents.
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::docx_testing {

// `soffice --headless --convert-to <format>` of each file into `out_dir`, in
// one run with a profile folder of its own under `out_dir`. Returns the
// combined output; fails the calling test when LibreOffice fails.
std::string libreoffice_convert(const std::vector<std::filesystem::path>& files, const std::string& format,
                                const std::filesystem::path& out_dir, const std::string& input_filter = {});

// `pandoc -f docx -t <format>` of a file; fails the calling test on error.
std::string pandoc_read(const std::filesystem::path& docx, const std::string& format);

}  // namespace bexlo::docx_testing
