#pragma once
// Where the text to read aloud comes from.
#include <filesystem>
#include <string>

namespace bexlo::tools::tts {

// The text of a file, chosen by its extension in lower case: for ".pdf" the
// text of every page, each followed by "\n"; for ".txt" the file as UTF-8
// (a byte-order mark dropped); for any other extension "". Throws
// std::runtime_error for a text file that is not UTF-8 and pdf::PdfError for
// a PDF MuPDF cannot read.
std::string extract_text_from_file(const std::filesystem::path& path);

// Whether the text holds anything to speak: a character that is not Unicode
// white space.
bool has_speakable_text(const std::string& text);

}  // namespace bexlo::tools::tts
