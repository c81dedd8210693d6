#pragma once
// The searchable PDFs of the recogniser: a picture or a scanned page with the
// recognised words laid over it as invisible text, placed where the words
// are, so a viewer finds, selects and copies them. MuPDF stays out of this
// header.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace bexlo::tools::ocr {

// Recognised words in the pixel space of the picture they were read from
// (x to the right, y down).
struct Word {
  std::string text;  // UTF-8
  double left = 0;
  double right = 0;
};
struct TextLine {
  double baseline = 0;  // y of the line's baseline
  double height = 0;    // the line's box, ascenders to descenders
  std::vector<Word> words;
};

// An affine map [a b c d e f] as PDF writes it: (x, y) -> (a x + c y + e, b x + d y + f).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
};

// PDF content showing `lines` as invisible text (rendering mode 3) in the
// font resource `font`, one text matrix per word so each word spans its box;
// `to_user` maps the picture's pixels to the page's user space. Characters
// outside the Basic Multilingual Plane are left out of the layer.
std::string invisible_text(const std::vector<TextLine>& lines, const Affine& to_user, const std::string& font);

// A new PDF of one page showing `picture_file` (decoded as `decoded`, 8-bit
// grey or BGR, upright) at its own resolution (`xres` × `yres` dots per inch,
// 72 when the file gives none) with `lines` (in the decoded picture's pixels)
// over it. The file's own encoding is kept when MuPDF reads it in the same
// orientation; otherwise the decoded pixels are stored. Written to `output`.
// `font_file` is the text layer's font program (Tesseract's glyph-less font);
// when it is missing the font is referenced without one. Throws PdfError.
void write_picture_pdf(const std::filesystem::path& picture_file, const cv::Mat& decoded, double xres, double yres,
                       const std::vector<TextLine>& lines, const std::filesystem::path& font_file,
                       const std::filesystem::path& output);

// A PDF to be made searchable page by page: pages that hold text keep it,
// the others are rendered, read and given a text layer; the document is then
// saved as a whole (incrementally when MuPDF allows, so every original byte
// stays).
class ScannedPdf {
 public:
  // Throws PdfError for a file that is not a readable PDF, a damaged page
  // tree, a password, or a document without pages.
  explicit ScannedPdf(const std::filesystem::path& input);
  ~ScannedPdf();
  ScannedPdf(const ScannedPdf&) = delete;
  ScannedPdf& operator=(const ScannedPdf&) = delete;

  int page_count() const;
  // The text the page already holds, as MuPDF extracts it.
  std::string page_text(int index) const;
  // The page rendered in grey at `dpi` (lowered so that the picture stays
  // within `max_pixels`); the map from its pixels to the page's user space is
  // kept for add_text_layer. Returns the resolution used.
  double render(int index, double dpi, double max_pixels, cv::Mat& grey);
  // Lays `lines`, in the pixels of the page's last render, over the page.
  void add_text_layer(int index, const std::vector<TextLine>& lines, const std::filesystem::path& font_file);
  void save(const std::filesystem::path& output);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::ocr
