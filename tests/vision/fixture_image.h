#pragma once
// The generator's test pictures are binary PPM files (P6, 8 bits).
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

}  // namespace bexlo::vision_test
