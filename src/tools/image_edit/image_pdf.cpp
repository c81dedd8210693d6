#include "tools/image_edit/image_pdf.h"

#include <zlib.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bexlo::tools::image_edit {
namespace {

// Decimal text without the locale's say (a PDF number always uses '.').
std::string number(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4);
  if (error != std::errc()) throw std::runtime_error("cannot format a PDF number");
  std::string text(buffer, end);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

class PdfFile {
 public:
  explicit PdfFile(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot create " + path.string());
    write("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
  }

  void begin_object(int number) {
    if (static_cast<int>(offsets_.size()) < number) offsets_.resize(number, 0);
    offsets_[number - 1] = offset_;
    write(std::to_string(number) + " 0 obj\n");
  }
  void end_object() { write("endobj\n"); }
  void write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    offset_ += bytes.size();
  }
  void stream_object(int number, const std::string& dictionary_entries, std::string_view data) {
    begin_object(number);
    write("<< " + dictionary_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n");
    write(data);
    write("\nendstream\n");
    end_object();
  }
  std::uint64_t offset() const { return offset_; }

  void finish(int root) {
    const std::uint64_t xref = offset_;
    write("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    for (std::uint64_t at : offsets_) {
      char line[24];
      std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(at));
      write(line);
    }
    write("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) + " /Root " + std::to_string(root) +
          " 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    out_.flush();
    if (!out_) throw std::runtime_error("cannot write the PDF");
  }
  bool good() const { return static_cast<bool>(out_); }

 private:
  std::ofstream out_;
  std::uint64_t offset_ = 0;
  std::vector<std::uint64_t> offsets_;
};

// Deflates rows as libvips hands them over, in order, writing as it goes.
struct RowDeflater {
  PdfFile* file = nullptr;
  z_stream zs{};
  std::vector<unsigned char> chunk = std::vector<unsigned char>(1 << 16);
  void pump(int flush) {
    do {
      zs.next_out = chunk.data();
      zs.avail_out = static_cast<uInt>(chunk.size());
      const int status = deflate(&zs, flush);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib failed");
      file->write(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  }
};

}  // namespace

void write_picture_pdf(const image::Image& picture, const std::filesystem::path& path, double dpi) {
  const int bands = picture.bands();
  if (!picture.eight_bit() || picture.has_alpha() || (bands != 1 && bands != 3 && bands != 4)) {
    throw std::runtime_error("a PDF picture needs 8-bit grey, RGB or CMYK pixels");
  }
  const char* device = bands == 1 ? "/DeviceGray" : bands == 3 ? "/DeviceRGB" : "/DeviceCMYK";
  const double points_per_pixel = 72.0 / dpi;
  const std::string page_width = number(picture.width() * points_per_pixel);
  const std::string page_height = number(picture.height() * points_per_pixel);

  // The embedded profile describes the pixels when it is of their kind.
  std::string colour_space = device;
  const auto profile = picture.icc_profile();
  bool with_profile = false;
  if (profile && profile->size() >= 20) {
    const std::string space = profile->substr(16, 4);
    with_profile = (bands == 1 && space == "GRAY") || (bands == 3 && space == "RGB ") ||
                   (bands == 4 && space == "CMYK");
  }
  if (with_profile) colour_space = "[/ICCBased 7 0 R]";

  PdfFile pdf(path);
  pdf.begin_object(1);
  pdf.write("<< /Type /Catalog /Pages 2 0 R >>\n");
  pdf.end_object();
  pdf.begin_object(2);
  pdf.write("<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n");
  pdf.end_object();
  pdf.begin_object(3);
  pdf.write("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + page_width + " " + page_height +
            "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>\n");
  pdf.end_object();

  pdf.begin_object(4);
  pdf.write("<< /Type /XObject /Subtype /Image /Width " + std::to_string(picture.width()) + " /Height " +
            std::to_string(picture.height()) + " /ColorSpace " + colour_space +
            " /BitsPerComponent 8 /Filter /FlateDecode /Length 6 0 R >>\nstream\n");
  const std::uint64_t stream_start = pdf.offset();
  RowDeflater deflater;
  deflater.file = &pdf;
  if (deflateInit(&deflater.zs, 6) != Z_OK) throw std::runtime_error("zlib failed");
  try {
    image::for_each_row(picture, [&](std::string_view row) {
      deflater.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
      deflater.zs.avail_in = static_cast<uInt>(row.size());
      deflater.pump(Z_NO_FLUSH);
      if (!pdf.good()) throw std::runtime_error("cannot write the PDF");
    });
    deflater.pump(Z_FINISH);
  } catch (...) {
    deflateEnd(&deflater.zs);
    throw;
  }
  deflateEnd(&deflater.zs);
  const std::uint64_t stream_length = pdf.offset() - stream_start;
  pdf.write("\nendstream\n");
  pdf.end_object();

  pdf.stream_object(5, "", "q " + page_width + " 0 0 " + page_height + " 0 0 cm /Im0 Do Q");
  pdf.begin_object(6);
  pdf.write(std::to_string(stream_length) + "\n");
  pdf.end_object();
  if (with_profile) {
    pdf.stream_object(7, "/N " + std::to_string(bands) + " /Alternate " + device, *profile);
  }
  pdf.finish(1);
}

}  // namespace bexlo::tools::image_edit
