#pragma once
// The image helpers every image tool shares, on libvips: opening (first frame
// only, optionally upright by EXIF), the facts a tool branches on, the few
// geometric operations, compositing, and the writers with their fidelity
// rules. Pixels stay lazy until a writer (or to_pixels) pulls them, so a
// large photograph streams through in strips wherever the chain allows.
//
// What libvips tells about colour modes: it expands palette images on load,
// to RGB, or to RGBA when the palette declares transparency (tRNS), and a
// grey PNG with a transparent colour key loads as grey with alpha. So
// "carries transparency" is has_alpha() for every format; from_palette()
// only says the file stored a palette (PNG and GIF report it).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <vips/vips8>

namespace bexlo::image {

// Any failure to open, process or write an image; the message says what.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Images with more pixels than this are refused on opening, before any
// pixel is decoded: a small file can declare a huge canvas.
inline constexpr std::uint64_t kMaxPixels = 178'956'970;

// Starts libvips once per process (idempotent, thread-safe). Every function
// here calls it; tools call it only to set it up early.
void initialize();

enum class Mode { grey, grey_alpha, rgb, rgba, cmyk, other };

struct Resolution {
  double x_dpi = 72.0;
  double y_dpi = 72.0;
};

class Image {
 public:
  Image() = default;
  explicit Image(vips::VImage pixels) : pixels_(std::move(pixels)) {}

  int width() const { return pixels_.width(); }
  int height() const { return pixels_.height(); }
  int bands() const { return pixels_.bands(); }
  Mode mode() const;
  bool has_alpha() const;
  bool from_palette() const;
  // Every sample is an unsigned 8-bit value.
  bool eight_bit() const;

  // The embedded ICC profile's bytes, if any.
  std::optional<std::string> icc_profile() const;
  Resolution resolution() const;

  const vips::VImage& vips() const { return pixels_; }

 private:
  vips::VImage pixels_;
};

struct LoadOptions {
  // Turns the image upright by its EXIF orientation (and drops the tag).
  bool upright = false;
  // Top-to-bottom streaming for chains that read each row once (crop,
  // resize, write). Ignored when turning upright needs random access.
  bool sequential = false;
};

// The one message of every image reader for a file that ends early or is
// damaged in its pixels.
inline constexpr const char* kIncompleteImage = "Cannot read the image: the file is truncated or damaged.";

// Opens the first frame or page. Truncated or damaged files, canvases of
// zero or more than kMaxPixels pixels fail with ImageError; a truncated file
// fails with kIncompleteImage, whether met now or when its pixels are read.
Image load(const std::filesystem::path& path, const LoadOptions& options = {});
Image load_buffer(std::string_view bytes, const LoadOptions& options = {});

// Throws ImageError for a libvips failure while doing `what`: the first line
// of libvips' reason after "what: ", or kIncompleteImage for a file that ended
// early. Clears libvips' error buffer, so the next failure reads only its own.
[[noreturn]] void fail_with_vips_error(const std::string& what, const vips::VError& error);

// For tools that decode with another library (OpenCV fills a cut-off JPEG
// with grey and reports nothing): decodes the file's pixels once and throws
// ImageError(kIncompleteImage) when they end early or are damaged. A file
// libvips cannot read at all is left to the caller's own reader.
void require_complete(const std::filesystem::path& path);

// The EXIF orientation (1 to 8) as stored, 1 when absent.
int exif_orientation(const Image& image);

// Metadata carried to whatever is written next.
Image with_icc_profile(const Image& image, const std::optional<std::string>& profile);
Image with_resolution(const Image& image, const Resolution& resolution);
// Copies the ICC profile (or its absence) and the resolution of `source`.
Image with_profile_and_resolution_of(const Image& image, const Image& source);

// Colour conversions. to_rgb drops an alpha channel without touching the
// colours stored under it; to_rgba adds an opaque one when missing.
Image to_rgb(const Image& image);
Image to_rgba(const Image& image);
// Each sample's high byte as an 8-bit sample (16-bit grey to 8-bit grey).
Image high_bytes(const Image& image);
// Lays the image onto opaque white through its alpha channel; RGB out.
Image flatten_on_white(const Image& image);
// The JPEG rule's preparation: onto white when `carries_transparency`,
// otherwise plain conversion to RGB. Always three bands out.
Image prepare_for_jpeg(const Image& image, bool carries_transparency);

// Hands `row` each row's bytes (width × bands samples, interleaved), top to
// bottom, computing the chain in strips as it goes, on one thread other
// than the caller's. A failure of libvips, or an exception of `row`, ends
// it with ImageError ("Cannot read the image: " and the reason).
void for_each_row(const Image& image, const std::function<void(std::string_view row)>& row);

// The box (left, top, width, height) in image coordinates; parts outside the
// image come out black, or transparent when the image has alpha.
Image crop(const Image& image, int left, int top, int width, int height);
// Lanczos (3 lobes) resampling to exactly width x height, aspect ratio not
// kept; alpha is premultiplied around it so edges keep their colour.
// Shrinking streams through libvips; enlarging along either axis filters in
// memory (libvips only interpolates bicubically when enlarging).
Image resize_exact(const Image& image, int width, int height);
// Nearest-neighbour resampling to exactly width x height: only values of
// the input appear (masks stay two-valued).
Image resize_nearest(const Image& image, int width, int height);
// The largest value within `radius` pixels in both directions (a square of
// 2 * radius + 1 a side), per band: widens the light areas of a mask.
Image max_filter(const Image& image, int radius);
// A mask of one band: 255 where the image's grey value is above `threshold`,
// 0 elsewhere. Alpha is dropped; colour counts as 0.299 R + 0.587 G +
// 0.114 B, unrounded (so a faint colour above 0 is above a threshold of 0).
Image threshold_mask(const Image& image, double threshold);
// The largest value of any pixel in any band.
double max_value(const Image& image);
// `inside` where the one-band `mask` is not 0, `outside` elsewhere; all three
// of one size, `inside` and `outside` of the same bands. The format and
// colour interpretation are those of `outside`.
Image choose_by_mask(const Image& mask, const Image& inside, const Image& outside);
// `part` put in place of the pixels of `base` under it, its top-left corner
// at (x, y); whatever lies past base's edges is cut off. The size, format
// and metadata are those of `base`.
Image insert(const Image& base, const Image& part, int x, int y);
// The pixels computed once and held in memory, so that later reads do not
// run the chain behind them (a decode, a filter) again.
Image in_memory(const Image& image);
// Forgets what earlier failures left in libvips' error buffer, so the next
// failure's message is its own.
void clear_errors();

// Clockwise rotation with bicubic interpolation onto a canvas enlarged to
// hold every corner, new areas transparent; RGBA out. Quarter turns are
// exact (a 200 x 100 image turned 90 degrees is 100 x 200).
Image rotate(const Image& image, double degrees_clockwise);
// Canvas size rotate() gives for a width x height image.
struct Size {
  int width = 0;
  int height = 0;
};
Size rotated_size(int width, int height, double degrees_clockwise);
// The over operator: `overlay` (through its alpha) on `base` with its
// top-left corner at (x, y), which may be negative or past the far edges.
// RGBA out, the size of `base`.
Image compose_over(const Image& base, const Image& overlay, int x, int y);

struct JpegOptions {
  int quality = 100;
  bool chroma_subsampling = false;  // false: 4:4:4
};

// Writers. Each writes through a part file of its own and a rename, so a failure
// (including a late decoding error of a lazy chain) leaves nothing under
// dest. The ICC profile and resolution are written; other metadata (EXIF,
// XMP, IPTC) is not.
// JPEG holds one or three bands: an image with alpha is refused, so callers
// decide about transparency (see prepare_for_jpeg).
void save_jpeg(const Image& image, const std::filesystem::path& dest, const JpegOptions& options = {});
// PNG in the image's own bands, default compression, no palette
// quantising, no interlacing.
void save_png(const Image& image, const std::filesystem::path& dest);
// PNG with a palette again, for an image loaded from one (from_palette())
// whose pixels still hold no more colours than its palette had (opened
// upright, not resampled): the palette at the file's own bit depth, built
// without loss or dithering, so every visible pixel keeps its colour and
// its transparency. Any other image is written as save_png writes it.
void save_palette_png(const Image& image, const std::filesystem::path& dest);
// By dest's extension (any letter case): ".jpg"/".jpeg" as save_jpeg with
// quality 100 and 4:4:4, ".png" as save_png, anything else libvips can
// write with that format's defaults; unknown extensions fail.
void save_by_extension(const Image& image, const std::filesystem::path& dest);
// The same choice by an explicit extension (".jpeg", ".webp", ...).
void save_as(const Image& image, const std::filesystem::path& dest, std::string_view extension);
// As save_by_extension, with `quality` (1 to 100) for every format whose
// writer takes one (JPEG, still at 4:4:4; WebP, HEIF/AVIF, JPEG 2000, ...).
void save_by_extension(const Image& image, const std::filesystem::path& dest, int quality);

// Interleaved 8-bit pixels, row by row, channels in RGB(A) or grey(+alpha)
// order (OpenCV users swap to BGR themselves).
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> data;
};
// Renders the image (any band format is cast to 8 bits).
Pixels to_pixels(const Image& image);
// Copies the buffer; channels 1 to 4 as above.
Image from_pixels(const Pixels& pixels);

}  // namespace bexlo::image
