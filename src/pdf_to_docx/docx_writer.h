#pragma once
// Writes a DocumentModel as an Office Open XML word-processing document:
// the package parts Word, LibreOffice and Pandoc need and nothing more.
#include <filesystem>

#include "pdf_to_docx/model.h"

namespace bexlo::pdf_to_docx {

// Writes `path` (create or truncate). Throws std::runtime_error on write
// errors; a file that could not be finished is removed.
void write_docx(const DocumentModel& document, const std::filesystem::path& path);

}  // namespace bexlo::pdf_to_docx
