#include "tools/upscale/png_rows.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <stdexcept>
#include <string>

namespace bexlo::tools::upscale {

struct PngRows::State {
  std::FILE* file = nullptr;
  png_structp png = nullptr;
  png_infop info = nullptr;
  int width = 0, height = 0, written = 0;
  std::string path;
  char reason[200] = "";
};

namespace {

// libpng reports through longjmp: the reason is kept for the exception
// thrown once back in our own frames.
void on_png_error(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngRows::State*>(png_get_error_ptr(png));
  std::snprintf(state->reason, sizeof state->reason, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void release(PngRows::State*& state) {
  if (!state) return;
  if (state->png) png_destroy_write_struct(&state->png, state->info ? &state->info : nullptr);
  if (state->file) std::fclose(state->file);
  delete state;
  state = nullptr;
}

}  // namespace

PngRows::PngRows(const std::filesystem::path& path, int width, int height) : state_(new State) {
  state_->width = width;
  state_->height = height;
  state_->path = path.string();
  state_->file = std::fopen(state_->path.c_str(), "wb");
  state_->png = state_->file ? png_create_write_struct(PNG_LIBPNG_VER_STRING, state_, on_png_error, on_png_warning)
                             : nullptr;
  state_->info = state_->png ? png_create_info_struct(state_->png) : nullptr;
  bool failed = !state_->info;
  if (!failed) {
    if (setjmp(png_jmpbuf(state_->png))) {
      failed = true;
    } else {
      png_init_io(state_->png, state_->file);
      png_set_compression_level(state_->png, 1);
      png_set_compression_strategy(state_->png, Z_RLE);
      png_set_IHDR(state_->png, state_->info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                   PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      png_write_info(state_->png, state_->info);
      png_set_bgr(state_->png);
    }
  }
  if (failed) {
    const std::string reason = state_->reason[0] ? state_->reason : "cannot be opened";
    release(state_);
    throw std::runtime_error("cannot write " + path.string() + ": " + reason);
  }
}

PngRows::~PngRows() { release(state_); }

void PngRows::write(const cv::Mat& bgr_rows) {
  if (bgr_rows.type() != CV_8UC3 || bgr_rows.cols != state_->width || state_->written + bgr_rows.rows > state_->height)
    throw std::logic_error("rows of another size than the PNG's");
  if (setjmp(png_jmpbuf(state_->png))) throw std::runtime_error("cannot write " + state_->path + ": " + state_->reason);
  for (int y = 0; y < bgr_rows.rows; ++y) png_write_row(state_->png, bgr_rows.ptr<png_byte>(y));
  state_->written += bgr_rows.rows;
}

void PngRows::finish() {
  if (state_->written != state_->height) throw std::logic_error("the PNG's rows are not all written");
  if (setjmp(png_jmpbuf(state_->png))) throw std::runtime_error("cannot write " + state_->path + ": " + state_->reason);
  png_write_end(state_->png, nullptr);
  std::FILE* file = state_->file;
  state_->file = nullptr;
  if (std::fflush(file) != 0 || std::fclose(file) != 0) throw std::runtime_error("cannot write " + state_->path);
}

}  // namespace bexlo::tools::upscale
