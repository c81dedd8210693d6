#include "tools/ocr/ocr.h"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <system_error>

#include "core/atomic_file.h"
#include "core/log.h"
#include "pdf/pdf_error.h"
#include "tools/ocr/text_layer.h"
#include "worker/inputs.h"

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

// Characters shorter than this (10-point text below about 230 dpi) are
// enlarged toward kTargetHeight; Tesseract reads taller ones best as they
// are, and enlarging them only blurs them (measured on pages of Debian's
// documentation from 70 to 300 dpi, bench/ocr_quality).
constexpr double kSmallText = 15;
constexpr double kTargetHeight = 24;
constexpr double kMaxEnlargement = 4;
constexpr double kMaxEnlargedPixels = 100e6;

// Tesseract takes resolutions in this range as given and replaces others.
constexpr int kMinCredibleDpi = 70;
constexpr int kMaxCredibleDpi = 2400;
// Pages of PDFs are rendered at scan resolution, within a picture size that
// keeps a poster-sized page in memory.
constexpr double kPdfDpi = 300;
constexpr double kPdfMaxPixels = 40e6;

struct PixDeleter {
  void operator()(Pix* pix) const { pixDestroy(&pix); }
};
using OwnedPix = std::unique_ptr<Pix, PixDeleter>;

struct Resolution {
  int x = 0;  // dots per inch; 0 when the file gives none
  int y = 0;
};

// The resolution a PNG, JPEG or TIFF file records.
Resolution file_resolution(const fs::path& path) {
  l_int32 format = IFF_UNKNOWN;
  if (findFileFormat(path.string().c_str(), &format) != 0) return {};
  FILE* file = fopenReadStream(path.string().c_str());
  if (file == nullptr) return {};
  l_int32 x = 0;
  l_int32 y = 0;
  l_int32 failed = 1;
  if (format == IFF_PNG) {
    failed = fgetPngResolution(file, &x, &y);
  } else if (format == IFF_JFIF_JPEG) {
    failed = fgetJpegResolution(file, &x, &y);
  } else if (format >= IFF_TIFF && format <= IFF_TIFF_JPEG) {
    failed = getTiffResolution(file, &x, &y);
  }
  fclose(file);
  if (failed != 0 || x < 1 || y < 1) return {};
  return {x, y};
}

bool starts_like_pdf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[1024] = {};
  in.read(head, sizeof head);
  // Readers accept the header anywhere in the first kilobyte.
  return std::string_view(head, static_cast<std::size_t>(in.gcount())).find("%PDF-") != std::string_view::npos;
}

bool all_channels_equal(const cv::Mat& bgr) {
  cv::Mat channels[3];
  cv::split(bgr, channels);
  return cv::countNonZero(channels[0] != channels[1]) == 0 && cv::countNonZero(channels[1] != channels[2]) == 0;
}

cv::Mat pix_to_mat(Pix* pix) {
  OwnedPix rgb(pixConvertTo32(pix));
  if (!rgb) throw std::runtime_error("The file could not be read as an image.");
  const int w = pixGetWidth(rgb.get());
  const int h = pixGetHeight(rgb.get());
  cv::Mat out(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y) {
    const l_uint32* line = pixGetData(rgb.get()) + static_cast<std::size_t>(y) * pixGetWpl(rgb.get());
    auto* to = out.ptr<unsigned char>(y);
    for (int x = 0; x < w; ++x) {
      l_int32 r = 0, g = 0, b = 0;
      extractRGBValues(line[x], &r, &g, &b);
      to[3 * x] = static_cast<unsigned char>(b);
      to[3 * x + 1] = static_cast<unsigned char>(g);
      to[3 * x + 2] = static_cast<unsigned char>(r);
    }
  }
  return out;
}

std::string trimmed_end(std::string text) {
  while (!text.empty() && (is_space(text.back()) || text.back() == '\n')) text.pop_back();
  return text;
}

bool has_visible_text(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !is_space(c) && c != '\n'; });
}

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

double text_height(const cv::Mat& grey) {
  if (grey.empty()) return 0;
  cv::Mat marks;
  cv::threshold(grey, marks, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  // Text is the minority: light text on a dark ground is turned over.
  if (static_cast<double>(cv::countNonZero(marks)) > 0.5 * static_cast<double>(marks.total())) {
    cv::bitwise_not(marks, marks);
  }
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(marks, labels, stats, centroids, 8, CV_32S);
  std::vector<int> heights;
  for (int i = 1; i < count; ++i) {
    const int w = stats.at<int>(i, cv::CC_STAT_WIDTH);
    const int h = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    const int area = stats.at<int>(i, cv::CC_STAT_AREA);
    // Specks, rules, frames and pictures are no characters.
    if (h < 3 || area < 4 || h > grey.rows / 4 || w > grey.cols / 4 || w > 4 * h) continue;
    heights.push_back(h);
  }
  if (heights.size() < 8) return 0;
  // Full stops, commas and the dots of leaders can outnumber the letters (a
  // table of contents): marks under 0.4 of the tall letters' height are no
  // letters.
  std::sort(heights.begin(), heights.end());
  const double tall = heights[heights.size() * 9 / 10];
  heights.erase(heights.begin(),
                std::lower_bound(heights.begin(), heights.end(), static_cast<int>(std::ceil(0.4 * tall))));
  return heights[heights.size() / 2];
}

double enlargement_for(double height, double pixels) {
  if (!(height > 0) || height >= kSmallText) return 1;
  double scale = std::min(kTargetHeight / height, kMaxEnlargement);
  if (pixels * scale * scale > kMaxEnlargedPixels) scale = std::sqrt(kMaxEnlargedPixels / pixels);
  return std::max(scale, 1.0);
}

struct Recognition {
  std::string text;  // as Tesseract wrote it
  std::vector<TextLine> lines;
};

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

  fs::path font_file() { return fs::path(api.GetDatapath()) / "pdf.ttf"; }

  // Reads what api holds; the words' places are divided by `scale`, so they
  // are in the pixels of the picture before its enlargement.
  Recognition read(double scale) {
    Recognition result;
    std::unique_ptr<char[]> raw(api.GetUTF8Text());
    if (!raw) {
      api.Clear();
      throw std::runtime_error("Tesseract could not read the image.");
    }
    result.text = raw.get();
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        if (result.lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
          int left = 0, top = 0, right = 0, bottom = 0;
          it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom);
          int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
          const double baseline = it->Baseline(tesseract::RIL_TEXTLINE, &x1, &y1, &x2, &y2) ? (y1 + y2) / 2.0 : bottom;
          result.lines.push_back({baseline / scale, (bottom - top) / scale, {}});
        }
        int left = 0, top = 0, right = 0, bottom = 0;
        it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom);
        std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
        if (word) result.lines.back().words.push_back({word.get(), left / scale, right / scale});
      } while (it->Next(tesseract::RIL_WORD));
    }
    api.Clear();
    return result;
  }

  // A decoded picture (8-bit grey or BGR) at `dpi` (0: unknown). Small text
  // is enlarged, turned grey and smoothed first; text of reading size goes
  // to Tesseract as it is, which then sees what its own program would.
  Recognition recognise(const cv::Mat& picture, int dpi) {
    cv::Mat grey;
    if (picture.channels() == 1) {
      grey = picture;
    } else {
      cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    }
    const double scale = enlargement_for(text_height(grey), static_cast<double>(grey.total()));
    cv::Mat prepared;
    if (scale > 1) {
      cv::Mat enlarged;
      cv::resize(grey, enlarged, cv::Size(), scale, scale, cv::INTER_CUBIC);
      cv::GaussianBlur(enlarged, prepared, cv::Size(3, 3), 0);
    } else if (picture.channels() == 1 || all_channels_equal(picture)) {
      prepared = grey;
    } else {
      cv::cvtColor(picture, prepared, cv::COLOR_BGR2RGB);
    }
    // Tesseract's own page segmentation, as its program uses it: a single
    // column read worse on pages of documentation, and columns become one.
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(prepared.data, prepared.cols, prepared.rows, prepared.channels(), static_cast<int>(prepared.step));
    // The picture's real resolution, enlarged with it; none when unknown, so
    // Tesseract judges by the text itself.
    const int effective = static_cast<int>(std::lround(dpi * scale));
    if (effective >= kMinCredibleDpi && effective <= kMaxCredibleDpi) api.SetSourceResolution(effective);
    return read(scale);
  }

  Json picture(const fs::path& input, const fs::path& outputs_dir, const std::string& base) {
    const Resolution resolution = file_resolution(input);
    cv::Mat decoded = cv::imread(input.string(), cv::IMREAD_COLOR);
    Recognition result;
    double xres = resolution.x;
    double yres = resolution.y;
    if (!decoded.empty()) {
      result = recognise(decoded, resolution.y);
    } else {
      // Formats OpenCV does not decode (GIF, say): read as they are.
      OwnedPix pix(pixRead(input.string().c_str()));
      if (!pix) throw std::runtime_error("The file could not be read as an image.");
      api.SetPageSegMode(tesseract::PSM_AUTO);
      api.SetImage(pix.get());
      result = read(1);
      xres = pixGetXRes(pix.get());
      yres = pixGetYRes(pix.get());
      decoded = pix_to_mat(pix.get());
    }
    // A picture that gives no resolution is shown a pixel to a point.
    if (!(xres > 0) || !(yres > 0)) xres = yres = 72;
    const std::string text = clean_text(result.text);
    return write_outputs(outputs_dir, base, text, Json::object(), [&](const fs::path& part) {
      write_picture_pdf(input, decoded, xres, yres, result.lines, font_file(), part);
    });
  }

  Json document(const fs::path& input, const fs::path& outputs_dir, const std::string& base,
                const Progress& progress) {
    std::unique_ptr<ScannedPdf> scanned;
    try {
      scanned = std::make_unique<ScannedPdf>(input);
    } catch (const pdf::PdfError& e) {
      throw std::runtime_error(std::string("The PDF could not be read: ") + e.what());
    }
    const int pages = scanned->page_count();
    std::string text;
    int recognised = 0;
    for (int i = 0; i < pages; ++i) {
      if (progress) progress("Reading page " + std::to_string(i + 1) + " of " + std::to_string(pages));
      std::string page = scanned->page_text(i);
      if (!has_visible_text(page)) {
        cv::Mat grey;
        const double dpi = scanned->render(i, kPdfDpi, kPdfMaxPixels, grey);
        const Recognition result = recognise(grey, static_cast<int>(std::lround(dpi)));
        scanned->add_text_layer(i, result.lines, font_file());
        page = clean_text(result.text);
        ++recognised;
      }
      page = trimmed_end(page);
      if (i > 0) text += "\n\n";
      text += page;
    }
    text += '\n';
    Json extra{{"pages", pages}, {"recognised_pages", recognised}};
    return write_outputs(outputs_dir, base, text, extra, [&](const fs::path& part) { scanned->save(part); });
  }

  // Both outputs or neither: the PDF through a part file, then the text.
  template <class WritePdf>
  Json write_outputs(const fs::path& outputs_dir, const std::string& base, const std::string& text, Json extra,
                     WritePdf&& write_pdf) {
    fs::create_directories(outputs_dir);
    const std::string text_name = base + "_ocr.md";
    const std::string pdf_name = base + "_ocr.pdf";
    const fs::path pdf_part = unique_part_path(outputs_dir / pdf_name);
    std::error_code ec;
    try {
      write_pdf(pdf_part);
      fs::rename(pdf_part, outputs_dir / pdf_name);
    } catch (const pdf::PdfError& e) {
      fs::remove(pdf_part, ec);
      throw std::runtime_error(std::string("The searchable PDF could not be written: ") + e.what());
    } catch (...) {
      fs::remove(pdf_part, ec);
      throw;
    }
    try {
      write_file_atomically(outputs_dir / text_name, text);
    } catch (...) {
      fs::remove(outputs_dir / pdf_name, ec);
      throw;
    }
    Json result{{"output_file", text_name}, {"full_text", text}, {"pdf_url", "/outputs/" + pdf_name}};
    for (auto& [key, value] : extra.items()) result[key] = value;
    return result;
  }
};

Recognizer::Recognizer() : impl_(std::make_unique<Impl>()) {}
Recognizer::~Recognizer() { impl_->api.End(); }

Json Recognizer::recognize_file(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir,
                                const Progress& progress) {
  const fs::path input = worker::existing_input(inputs_dir, filename);
  impl_->init();
  const std::string base = fs::path(filename).stem().string();
  if (starts_like_pdf(input)) return impl_->document(input, outputs_dir, base, progress);
  return impl_->picture(input, outputs_dir, base);
}

}  // namespace bexlo::tools::ocr
