#pragma once
// Writes a PowerPoint presentation (Office Open XML) whose slides each show
// one picture on a white background. Slides are written as they come, so a
// long presentation never sits in memory.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

namespace bexlo::tools::ppt2pdf {

// Sizes and positions in English Metric Units (914400 per inch, 12700 per point).
struct PictureBox {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

class PptxWriter {
 public:
  // Opens `path` for writing. Throws std::runtime_error.
  PptxWriter(const std::filesystem::path& path, std::int64_t slide_width, std::int64_t slide_height);
  ~PptxWriter();  // a presentation never finished is removed
  PptxWriter(const PptxWriter&) = delete;
  PptxWriter& operator=(const PptxWriter&) = delete;

  // Adds a slide with the PNG picture `png` placed at `box`.
  void add_picture_slide(std::string_view png, const PictureBox& box);
  // Writes the presentation's remaining parts and closes the file.
  void finish();

  int slide_count() const { return slides_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::int64_t width_;
  std::int64_t height_;
  int slides_ = 0;
};

}  // namespace bexlo::tools::ppt2pdf
