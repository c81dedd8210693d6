#pragma once
#include <filesystem>
#include <functional>
#include <string>

#include "core/json.h"

namespace bexlo::tools::pdf2word {

// Reports a step of a long conversion ("Converting page 40 of 300...").
using Progress = std::function<void(const std::string& step)>;

// Converts <inputs_dir>/<input_name> into <outputs_dir>/<base>.docx, where
// base is the input name without its extension. Every failure is answered
// inside the record as {"error": message}; no partial output is left.
// `progress`, when given, hears after the first page and then at most once
// a second which page is next.
Json convert_pdf_to_word(const std::string& input_name, const std::filesystem::path& inputs_dir,
                         const std::filesystem::path& outputs_dir, const Progress& progress = {});

}  // namespace bexlo::tools::pdf2word
