#pragma once
// Small generated images for the image tool tests: PNG bytes written by hand
// (so palettes, transparent colours and impossible headers can be made),
// solid and patterned images through libvips, and readers for the facts a
// JPEG file states about itself.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/image.h"

namespace bexlo::testkit {

enum class PngColour : std::uint8_t { grey = 0, rgb = 2, palette = 3, grey_alpha = 4, rgba = 6 };

// A complete PNG file: `pixels` 8 bits a sample, rows without filter bytes;
// `palette` RGB triples, `trns` palette alphas. An empty `pixels` writes the
// header and a data stream far too short (what a lying or truncated file looks like).
std::string png_bytes(std::uint32_t width, std::uint32_t height, PngColour colour,
                      const std::vector<std::uint8_t>& pixels = {}, const std::vector<std::uint8_t>& palette = {},
                      const std::vector<std::uint8_t>& trns = {});

// A w x h image of one colour: 1 to 4 values give grey, grey+alpha, RGB, RGBA.
image::Image solid(int width, int height, const std::vector<double>& values);
// An RGB image whose pixel (x, y) is (x % 256, y % 256, 128): positions can
// be read back from colours.
image::Image gradient(int width, int height);
// libvips' built-in sRGB profile, as embedded bytes.
std::string srgb_profile();

std::vector<double> pixel(const image::Image& image, int x, int y);

struct JpegFacts {
  std::vector<int> sampling;      // per component, h * 16 + v (0x11 is 4:4:4)
  std::vector<int> quant_values;  // every quantisation table entry
};
JpegFacts jpeg_facts(const std::string& bytes);

std::string read_bytes(const std::filesystem::path& path);

}  // namespace bexlo::testkit
