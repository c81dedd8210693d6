#include "tools/ocr/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/renderer.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"

namespace bexlo::tools::ocr {
namespace {

namespace fs = std::filesystem;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool is_stray_mark(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char mark : std::string_view(">/:|\\}{][-_")) {
    if (c == mark) return true;
  }
  return false;
}

// Enlarged pictures are treated as if scanned at 300 dpi; only the page size
// of the searchable PDF depends on it.
constexpr int kAssumedDpi = 300;
constexpr double kEnlargement = 2.5;

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using OwnedPix = std::unique_ptr<Pix, PixDeleter>;

}  // namespace

std::string clean_text(const std::string& text) {
  std::string cleaned;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (!line.empty() && is_space(line.back())) line.pop_back();
    if (line.size() >= 2 && is_stray_mark(line.back()) && is_space(line[line.size() - 2])) {
      line.pop_back();
      while (!line.empty() && is_space(line.back())) line.pop_back();
    }
    cleaned += line;
    if (end == std::string::npos) break;
    cleaned += '\n';
    start = end + 1;
  }
  return cleaned;
}

struct Recognizer::Impl {
  tesseract::TessBaseAPI api;
  bool ready = false;

  void init() {
    if (ready) return;
    if (api.Init(nullptr, "tur+eng", tesseract::OEM_DEFAULT) != 0) {
      throw std::runtime_error("Tesseract could not load its Turkish and English language data.");
    }
    ready = true;
  }
};

Recognizer::Recognizer() : impl_(std::make_unique<Impl>()) {}
Recognizer::~Recognizer() { impl_->api.End(); }

Json Recognizer::recognize_file(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir) {
  const fs::path input = inputs_dir / filename;
  std::error_code ec;
  if (filename.empty() || !fs::is_regular_file(input, ec)) {
    throw std::runtime_error("Input file not found: " + input.string());
  }
  impl_->init();
  tesseract::TessBaseAPI& api = impl_->api;

  cv::Mat prepared;
  OwnedPix fallback;
  const cv::Mat colour = cv::imread(input.string(), cv::IMREAD_COLOR);
  if (!colour.empty()) {
    cv::Mat enlarged;
    cv::resize(colour, enlarged, cv::Size(), kEnlargement, kEnlargement, cv::INTER_CUBIC);
    cv::Mat grey;
    cv::cvtColor(enlarged, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, prepared, cv::Size(3, 3), 0);
    api.SetPageSegMode(tesseract::PSM_SINGLE_COLUMN);
    api.SetImage(prepared.data, prepared.cols, prepared.rows, 1, static_cast<int>(prepared.step));
    api.SetSourceResolution(static_cast<int>(kAssumedDpi * kEnlargement));
  } else {
    // Formats OpenCV does not decode (GIF, say): read as they are.
    fallback.reset(pixRead(input.string().c_str()));
    if (!fallback) throw std::runtime_error("The file could not be read as an image.");
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(fallback.get());
    if (pixGetYRes(fallback.get()) <= 0) api.SetSourceResolution(kAssumedDpi);
  }

  std::unique_ptr<char[]> raw(api.GetUTF8Text());
  if (!raw) throw std::runtime_error("Tesseract could not read the image.");
  const std::string text = clean_text(raw.get());

  const std::string base = fs::path(filename).stem().string();
  fs::create_directories(outputs_dir);
  const std::string text_name = base + "_ocr.md";
  const std::string pdf_name = base + "_ocr.pdf";
  const fs::path pdf_part_base = outputs_dir / (base + "_ocr.part");
  const fs::path pdf_part = pdf_part_base.string() + ".pdf";
  try {
    {
      tesseract::TessPDFRenderer renderer(pdf_part_base.string().c_str(), api.GetDatapath(), false);
      if (!renderer.happy() || !renderer.BeginDocument(base.c_str()) || !renderer.AddImage(&api) ||
          !renderer.EndDocument()) {
        throw std::runtime_error("Tesseract could not write the searchable PDF.");
      }
    }  // the renderer closes its file here
    fs::rename(pdf_part, outputs_dir / pdf_name);
  } catch (...) {
    fs::remove(pdf_part, ec);
    api.Clear();
    throw;
  }
  api.Clear();
  try {
    write_file_atomically(outputs_dir / text_name, text);
  } catch (...) {
    fs::remove(outputs_dir / pdf_name, ec);  // both outputs or neither
    throw;
  }
  return Json{{"output_file", text_name}, {"full_text", text}, {"pdf_url", "/outputs/" + pdf_name}};
}

}  // namespace bexlo::tools::ocr
