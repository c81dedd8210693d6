#pragma once
// One-page PDFs holding one picture, written directly: libvips cannot write
// PDF, and the picture's rows stream through zlib into the file, so a large
// photograph never sits in memory whole.
#include <filesystem>

#include "image/image.h"

namespace bexlo::tools::image_edit {

// Writes `picture` (8-bit grey, RGB or CMYK, no alpha) as the only page of a
// PDF at `dpi`, so the page is 72 / dpi points per pixel on each side. Its
// ICC profile goes in as the colour space where it matches the bands.
// Writes `path` directly: callers go through produce_file_atomically.
void write_picture_pdf(const image::Image& picture, const std::filesystem::path& path, double dpi);

}  // namespace bexlo::tools::image_edit
