#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "core/json.h"

namespace bexlo::tools::ocr {

// Strips the stray marks a scanner or a page edge leaves behind a line: each
// line loses its trailing white space, then at most once a final white space
// run followed by one character of A-Z, 0-9 or > / : | \ } { ] [ - _.
std::string clean_text(const std::string& text);

// The typical height in pixels of the characters of an 8-bit grey picture
// (the median height of its dark-on-light or light-on-dark marks of letter
// size), or 0 when it shows too few marks to tell.
double text_height(const cv::Mat& grey);

// How much a picture whose characters are `height` pixels high is enlarged
// before recognition: 1 where the text is large enough for Tesseract, more
// for small text (at most 4). A picture of `pixels` is never enlarged past
// 100 million pixels.
double enlargement_for(double height, double pixels);

// Called with each step of a long recognition ("Reading page 2 of 7").
using Progress = std::function<void(const std::string& step)>;

// Reads images and PDFs with Tesseract ("tur+eng"). Loads the language data
// once, on first use; one task at a time.
class Recognizer {
 public:
  Recognizer();
  ~Recognizer();
  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;

  // Recognises <inputs_dir>/<filename>, writes the cleaned text to
  // <outputs_dir>/<base>_ocr.md and a searchable PDF to
  // <outputs_dir>/<base>_ocr.pdf: for a picture, the picture itself at its
  // own resolution with an invisible text layer; for a PDF, the document with
  // a text layer on every page that held no text (pages with text keep it and
  // give their text as it is). Throws std::runtime_error.
  Json recognize_file(const std::string& filename, const std::filesystem::path& inputs_dir,
                      const std::filesystem::path& outputs_dir, const Progress& progress = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::ocr
