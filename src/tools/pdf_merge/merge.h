#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::pdf_merge {

// Appends the pages of every further input, in order, to the first input and
// saves the result (the first document's metadata and outline kept) as
// <outputs_dir>/<task_id>_merged.pdf.
// Throws std::runtime_error("No files provided for merging.") for an empty
// list and pdf::PdfError when an input cannot be read or the output written.
Json merge_pdfs(const std::string& task_id, const std::vector<std::string>& file_names,
                const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir);

}  // namespace bexlo::tools::pdf_merge
