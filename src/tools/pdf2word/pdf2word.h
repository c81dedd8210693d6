#pragma once
#include <filesystem>
#include <string>

#include "core/json.h"

namespace bexlo::tools::pdf2word {

// Converts <inputs_dir>/<input_name> into <outputs_dir>/<base>.docx, where
// base is the input name without its extension. Every failure is answered
// inside the record as {"error": message}; no partial output is left.
Json convert_pdf_to_word(const std::string& input_name, const std::filesystem::path& inputs_dir,
                         const std::filesystem::path& outputs_dir);

}  // namespace bexlo::tools::pdf2word
