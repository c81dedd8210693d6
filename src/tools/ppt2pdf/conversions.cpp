#include "tools/ppt2pdf/conversions.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/ids.h"
#include "core/log.h"
#include "core/process.h"
#include "pdf/context.h"
#include "pdf/mupdf_call.h"
#include "tools/ppt2pdf/pptx_writer.h"

namespace bexlo::tools::ppt2pdf {
namespace {

namespace fs = std::filesystem;
using pdf::detail::call;

// A folder that is removed with its contents when the object goes away.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) : path_(fs::temp_directory_path() / (prefix + uuid_v4())) {
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file URL for LibreOffice's -env:UserInstallation.
std::string file_url(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// LibreOffice's own words, without the start-up notice about Java that it
// prints on every run.
std::string libreoffice_says(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  std::string errors;
  std::string rest;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line.find("javaldx") != std::string::npos) continue;
    if (line.rfind("convert ", 0) == 0) continue;
    std::string& into = line.rfind("Error", 0) == 0 ? errors : rest;
    if (!into.empty()) into += '\n';
    into += line;
  }
  return errors.empty() ? rest : errors;
}

void move_into_place(const fs::path& from, const fs::path& to) {
  const fs::path part = to.string() + ".part";
  std::error_code ec;
  fs::rename(from, part, ec);
  if (ec) {  // another file system
    fs::copy_file(from, part, fs::copy_options::overwrite_existing);
  }
  fs::rename(part, to, ec);
  if (ec) {
    fs::remove(part);
    throw std::runtime_error("Cannot store " + to.string() + ": " + ec.message());
  }
}

using OwnedPage = pdf::detail::Owned<fz_page, fz_drop_page>;
using OwnedPixmap = pdf::detail::Owned<fz_pixmap, fz_drop_pixmap>;
using OwnedBuffer = pdf::detail::OwnedBuffer;

class OpenPdf {
 public:
  OpenPdf(fz_context* ctx, const fs::path& path) : ctx_(ctx) {
    const std::string name = path.string();
    // The PDF reader only, whatever the file's name or content claims.
    pdf_document* pdf = call(ctx, [&] { return pdf_open_document(ctx, name.c_str()); });
    doc_ = &pdf->super;
  }
  ~OpenPdf() { fz_drop_document(ctx_, doc_); }
  OpenPdf(const OpenPdf&) = delete;
  OpenPdf& operator=(const OpenPdf&) = delete;
  fz_document* get() const { return doc_; }

 private:
  fz_context* ctx_;
  fz_document* doc_ = nullptr;
};

fz_rect page_bounds(fz_context* ctx, fz_page* page) {
  return call(ctx, [&] { return fz_bound_page(ctx, page); });
}

// Removes the input when the task ends, whatever its outcome.
struct InputRemover {
  fs::path path;
  ~InputRemover() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

Json presentation_to_pdf(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir,
                         const LibreOfficeOptions& options) {
  const fs::path input = inputs_dir / filename;
  std::error_code ec;
  if (filename.empty() || !fs::is_regular_file(input, ec)) {
    throw std::runtime_error("Input file not found: " + input.string());
  }
  const std::string output_name = fs::path(filename).stem().string() + ".pdf";
  // A profile of its own per run: runs never share LibreOffice's lock and the
  // user's own profile is never touched. The PDF is made in a private folder
  // and only moved into outputs once complete.
  ScratchDir scratch("bexlo-libreoffice-");
  const fs::path profile = scratch.path() / "profile";
  const fs::path made = scratch.path() / "out";
  fs::create_directories(made);

  process::Command command;
  command.argv = {options.program, "-env:UserInstallation=" + file_url(profile),
                  "--headless",    "--convert-to",
                  "pdf",           "--outdir",
                  made.string(),   input.string()};
  command.output = process::Output::Combined;
  command.time_limit = options.time_limit;
  command.env["HOME"] = scratch.path().string();
  const process::Result result = process::run(command);
  const std::string said = libreoffice_says(result.output);
  if (!result.ok()) {
    log::error("LibreOffice ended with {}: {}", result.error, result.output);
    throw std::runtime_error("LibreOffice error: " + (said.empty() ? result.error : said));
  }
  const fs::path pdf = made / output_name;
  if (!fs::is_regular_file(pdf, ec)) {
    // LibreOffice reports a file it cannot load on its error output but
    // still exits with status 0.
    if (!said.empty()) throw std::runtime_error("LibreOffice error: " + said);
    throw std::runtime_error("Output PDF was not generated by LibreOffice.");
  }
  if (result.output.find("writer_pdf_Export") != std::string::npos ||
      result.output.find("calc_pdf_Export") != std::string::npos) {
    // Not read as a presentation: LibreOffice took the bytes for plain text.
    throw std::runtime_error("LibreOffice error: the file is not a presentation LibreOffice can read.");
  }
  fs::create_directories(outputs_dir);
  move_into_place(pdf, outputs_dir / output_name);
  return Json{{"status", "PowerPoint converted to PDF successfully"}, {"download_url", "/outputs/" + output_name}};
}

SlideSize slide_size_for(double w, double h) {
  const double scale = std::min(1.0, 4032.0 / std::max(w, h));
  return {static_cast<std::int64_t>(w * scale * 12700.0), static_cast<std::int64_t>(h * scale * 12700.0)};
}

int rendering_dpi(std::int64_t setting) { return static_cast<int>(std::clamp<std::int64_t>(setting, 144, 600)); }

namespace {

// The pixel size MuPDF gives a page of `bounds` rendered at `scale`.
double rendered_pixels(fz_rect bounds, double scale) {
  const fz_irect box =
      fz_round_rect(fz_transform_rect(bounds, fz_scale(static_cast<float>(scale), static_cast<float>(scale))));
  return static_cast<double>(box.x1 - box.x0) * static_cast<double>(box.y1 - box.y0);
}

double fitted_scale(fz_rect bounds, int dpi) {
  double scale = render_scale(bounds.x1 - bounds.x0, bounds.y1 - bounds.y0, dpi);
  // Rounding the page out to whole pixels can pass the limit by a row or two.
  while (rendered_pixels(bounds, scale) > kPixelLimit) scale *= 0.9999;
  return scale;
}

}  // namespace

double render_scale(double w, double h, int dpi) {
  double scale = dpi / 72.0;
  const double pixels = w * h * scale * scale;
  if (pixels > kPixelLimit) scale *= std::sqrt(kPixelLimit / pixels);
  return scale;
}

Json pdf_to_presentation(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir,
                         int dpi) {
  const fs::path input = inputs_dir / filename;
  InputRemover remover{input};
  const std::string output_name = fs::path(filename).stem().string() + ".pptx";
  fs::create_directories(outputs_dir);
  const fs::path output = outputs_dir / output_name;
  const fs::path part = outputs_dir / (output_name + ".part");
  std::error_code ec;
  fs::remove(part, ec);

  pdf::Context context;
  fz_context* ctx = context.raw();
  OpenPdf doc(ctx, input);
  fz_document* d = doc.get();
  if (call(ctx, [&] { return fz_needs_password(ctx, d); }) != 0) {
    throw std::runtime_error("Password-protected PDFs are not supported.");
  }
  const int pages = call(ctx, [&] { return fz_count_pages(ctx, d); });
  if (pages <= 0) throw std::runtime_error("The PDF contains no pages.");

  fz_rect first;
  {
    OwnedPage page(ctx, call(ctx, [&] { return fz_load_page(ctx, d, 0); }));
    first = page_bounds(ctx, page.get());
  }
  const double first_w = first.x1 - first.x0;
  const double first_h = first.y1 - first.y0;
  if (!(first_w > 0) || !(first_h > 0)) throw std::runtime_error("The PDF has an invalid page size.");
  const SlideSize slide = slide_size_for(first_w, first_h);
  const double first_ratio = first_w / first_h;
  bool mixed = false;

  try {
    PptxWriter writer(part, slide.width, slide.height);
    for (int i = 0; i < pages; ++i) {
      OwnedPage page(ctx, call(ctx, [&] { return fz_load_page(ctx, d, i); }));
      fz_page* p = page.get();
      const fz_rect bounds = page_bounds(ctx, p);
      const double w = bounds.x1 - bounds.x0;
      const double h = bounds.y1 - bounds.y0;
      if (!(w > 0) || !(h > 0)) throw std::runtime_error("PDF page " + std::to_string(i + 1) + " has an invalid size.");
      if (std::abs(w / h - first_ratio) > 0.001) mixed = true;

      const float scale = static_cast<float>(fitted_scale(bounds, dpi));
      // Annotations are drawn too; no alpha channel, so the page is opaque.
      OwnedPixmap pixmap(ctx, call(ctx, [&] {
                           return fz_new_pixmap_from_page(ctx, p, fz_scale(scale, scale), fz_device_rgb(ctx), 0);
                         }));
      fz_pixmap* pix = pixmap.get();
      OwnedBuffer png(ctx,
                      call(ctx, [&] { return fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params); }));
      unsigned char* data = nullptr;
      const std::size_t size = fz_buffer_storage(ctx, png.get(), &data);

      const double fit = std::min(slide.width / w, slide.height / h);
      PictureBox box;
      box.width = static_cast<std::int64_t>(w * fit);
      box.height = static_cast<std::int64_t>(h * fit);
      box.left = static_cast<std::int64_t>((slide.width - box.width) / 2.0);
      box.top = static_cast<std::int64_t>((slide.height - box.height) / 2.0);
      writer.add_picture_slide(std::string_view(reinterpret_cast<const char*>(data), size), box);
      // Halving MuPDF's cache after each page keeps what every page uses
      // (fonts, recently used) and lets earlier pages' pictures go, so memory
      // stays flat however long the document is.
      fz_shrink_store(ctx, 50);
    }
    writer.finish();
    if (!fs::is_regular_file(part, ec) || fs::file_size(part, ec) == 0) {
      throw std::runtime_error("Output PowerPoint file was not generated.");
    }
    fs::rename(part, output);
  } catch (...) {
    fs::remove(part, ec);
    throw;
  }
  return Json{{"status", "PDF converted to PowerPoint successfully"},
              {"download_url", "/outputs/" + output_name},
              {"page_count", pages},
              {"dpi", dpi},
              {"mixed_page_sizes", mixed}};
}

}  // namespace bexlo::tools::ppt2pdf
