#include "image/image_fixtures.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bexlo::testkit {
namespace {

void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string typed = std::string(type, 4) + data;
  out += typed;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

int channels_of(PngColour colour) {
  switch (colour) {
    case PngColour::grey:
    case PngColour::palette:
      return 1;
    case PngColour::grey_alpha:
      return 2;
    case PngColour::rgb:
      return 3;
    case PngColour::rgba:
      return 4;
  }
  return 0;
}

}  // namespace

std::string png_bytes(std::uint32_t width, std::uint32_t height, PngColour colour,
                      const std::vector<std::uint8_t>& pixels, const std::vector<std::uint8_t>& palette,
                      const std::vector<std::uint8_t>& trns) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  put32(header, width);
  put32(header, height);
  header += std::string{8, static_cast<char>(colour), 0, 0, 0};
  chunk(out, "IHDR", header);
  if (!palette.empty()) chunk(out, "PLTE", std::string(palette.begin(), palette.end()));
  if (!trns.empty()) chunk(out, "tRNS", std::string(trns.begin(), trns.end()));
  if (pixels.empty()) {
    // A stream that ends long before the rows it promises.
    chunk(out, "IDAT", std::string("\x78\x9c\x63\x00\x00", 5));
  } else {
    const std::size_t row = static_cast<std::size_t>(width) * channels_of(colour);
    std::string raw;
    for (std::uint32_t y = 0; y < height; ++y) {
      raw.push_back(0);  // filter: none
      raw.append(reinterpret_cast<const char*>(pixels.data()) + y * row, row);
    }
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                 raw.size()) != Z_OK) {
      throw std::runtime_error("zlib failed");
    }
    packed.resize(size);
    chunk(out, "IDAT", packed);
  }
  chunk(out, "IEND", "");
  return out;
}

image::Image solid(int width, int height, const std::vector<double>& values) {
  image::initialize();
  const int bands = static_cast<int>(values.size());
  vips::VImage v = (vips::VImage::black(width, height, vips::VImage::option()->set("bands", bands)) + values)
                       .cast(VIPS_FORMAT_UCHAR);
  const auto interpretation = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return image::Image(v.copy(vips::VImage::option()->set("interpretation", interpretation)));
}

image::Image gradient(int width, int height) {
  image::initialize();
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage x = xy.extract_band(0) % 256;
  vips::VImage y = xy.extract_band(1) % 256;
  vips::VImage blue = vips::VImage::black(width, height) + 128;
  vips::VImage v = x.bandjoin(y).bandjoin(blue).cast(VIPS_FORMAT_UCHAR);
  return image::Image(v.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
}

std::string srgb_profile() {
  vips::VImage tagged =
      solid(2, 2, {10, 20, 30})
          .vips()
          .icc_transform("srgb", vips::VImage::option()->set("input_profile", "srgb")->set("embedded", false));
  size_t length = 0;
  const void* data = tagged.get_blob(VIPS_META_ICC_NAME, &length);
  return std::string(static_cast<const char*>(data), length);
}

std::vector<double> pixel(const image::Image& image, int x, int y) { return image.vips().getpoint(x, y); }

JpegFacts jpeg_facts(const std::string& bytes) {
  JpegFacts facts;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes.at(i)); };
  std::size_t i = 2;  // after SOI
  while (i + 4 <= bytes.size()) {
    if (byte(i) != 0xff) throw std::runtime_error("not a JPEG marker");
    const int marker = byte(i + 1);
    if (marker == 0xda || marker == 0xd9) break;  // scan data follows
    const std::size_t length = byte(i + 2) * 256 + byte(i + 3);
    const std::size_t body = i + 4;
    if (marker == 0xdb) {
      std::size_t at = body;
      while (at < i + 2 + length) {
        const bool sixteen_bit = (byte(at) >> 4) != 0;
        ++at;
        for (int k = 0; k < 64; ++k) {
          facts.quant_values.push_back(sixteen_bit ? byte(at) * 256 + byte(at + 1) : byte(at));
          at += sixteen_bit ? 2 : 1;
        }
      }
    } else if (marker == 0xc0 || marker == 0xc1 || marker == 0xc2) {
      const int components = byte(body + 5);
      for (int c = 0; c < components; ++c) facts.sampling.push_back(byte(body + 6 + c * 3 + 1));
    }
    i += 2 + length;
  }
  return facts;
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace bexlo::testkit
