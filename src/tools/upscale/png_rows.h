#pragma once
// A PNG written row by row as its rows are made, so a large picture never
// has to be held whole, with the settings OpenCV's own PNG writer uses
// (zlib level 1 with run-length matching: quick, and lossless all the same).
#include <cstdio>
#include <filesystem>
#include <opencv2/core.hpp>

namespace bexlo::tools::upscale {

class PngRows {
 public:
  // Starts an 8-bit RGB PNG of width x height at `path`; throws
  // std::runtime_error naming the path when it cannot be written.
  PngRows(const std::filesystem::path& path, int width, int height);
  ~PngRows();
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  // The next rows, as 8-bit BGR of the picture's width.
  void write(const cv::Mat& bgr_rows);
  // After the last row: ends the file. Throws when rows are missing.
  void finish();

  struct State;  // libpng's handles; opaque outside

 private:
  State* state_;
};

}  // namespace bexlo::tools::upscale
