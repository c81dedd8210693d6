#pragma once
// Helpers of the description tests: the generator's test pictures are
// binary PPM files (P6, 8 bits), and requests carry percent-encoded text.
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ml/blip.h"

namespace bexlo::vision_test {

inline ml::RgbImage read_ppm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  in >> magic >> width >> height >> maximum;
  in.get();
  if (!in || magic != "P6" || maximum != 255) throw std::runtime_error("not a P6 picture: " + path);
  ml::RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  in.read(reinterpret_cast<char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
  if (!in) throw std::runtime_error("short picture: " + path);
  return image;
}

// Percent-encoding as the tool's requests carry it (RFC 3986 unreserved kept).
inline std::string url_escape(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static const char* digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace bexlo::vision_test
