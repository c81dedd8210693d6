#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.h"

namespace bexlo::tools::ocr {

// Strips the stray marks a scanner or a page edge leaves behind a line: each
// line loses its trailing white space, then at most once a final white space
// run followed by one character of A-Z, 0-9 or > / : | \ } { ] [ - _.
std::string clean_text(const std::string& text);

// Reads images with Tesseract ("tur+eng"). Loads the language data once, on
// first use; one task at a time.
class Recognizer {
 public:
  Recognizer();
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Recognises <inputs_dir>/<filename>, writes the cleaned text to
  // <outputs_dir>/<base>_ocr.md and the image with an invisible text layer
  // to <outputs_dir>/<base>_ocr.pdf. Throws std::runtime_error.
  Json recognize_file(const std::string& filename, const std::filesystem::path& inputs_dir,
                      const std::filesystem::path& outputs_dir);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::ocr
