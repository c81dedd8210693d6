#include "image/image.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>

#include "core/atomic_file.h"
#include "core/settings.h"

namespace bexlo::image {
namespace {

using vips::VImage;
using vips::VOption;

constexpr double kMmPerInch = 25.4;
// libjpeg's own limit on either side.
constexpr int kMaxJpegSide = 65500;

// libvips errors end in a newline and sometimes repeat the operation name;
// the first line says what went wrong.
std::string first_line(const char* message) {
  std::string text = message ? message : "";
  auto end = text.find('\n');
  if (end != std::string::npos) text.erase(end);
  return text.empty() ? "damaged or not an image" : text;
}

// What libvips' loaders say when a file ends before its pixels do (JPEG,
// PNG, WebP, GIF, TIFF), in lower case.
bool tells_of_truncation(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kMarks[] = {"premature end", "truncated", "not enough data", "libpng read error",
                                       "unable to parse image", "unexpected end", "out of data"};
  for (const char* mark : kMarks)
    if (text.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

void fail_with_vips_error(const std::string& what, const vips::VError& error) {
  const std::string text = error.what();
  vips_error_clear();
  // Whether the header, the pixels or the writer met the end: one message.
  if (tells_of_truncation(text)) throw ImageError(kIncompleteImage);
  throw ImageError(what + ": " + first_line(text.c_str()));
}

namespace {

[[noreturn]] void fail(const std::string& what, const vips::VError& error) { fail_with_vips_error(what, error); }

bool is_grey_interpretation(VipsInterpretation interpretation) {
  return interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
}

int colour_bands(const VImage& v) { return vips_image_hasalpha(v.get_image()) ? v.bands() - 1 : v.bands(); }

// Any band format scaled into 8 bits (16-bit PNG and TIFF are the usual).
VImage to_uchar(const VImage& v) {
  switch (v.format()) {
    case VIPS_FORMAT_UCHAR:
      return v;
    case VIPS_FORMAT_USHORT:
      return (v >> 8).cast(VIPS_FORMAT_UCHAR);
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      // scRGB-style floats hold 0..1; anything else is already 0..255.
      if (v.interpretation() == VIPS_INTERPRETATION_scRGB) return (v * 255.0).rint().cast(VIPS_FORMAT_UCHAR);
      return v.rint().cast(VIPS_FORMAT_UCHAR);
    default:
      return v.cast(VIPS_FORMAT_UCHAR);
  }
}

// The colour bands as 8-bit sRGB, or 8-bit grey when `keep_grey`.
VImage colour_as_srgb8(const VImage& colour, bool keep_grey) {
  VImage v = colour;
  const bool grey = v.bands() == 1 || is_grey_interpretation(v.interpretation());
  if (grey && keep_grey) {
    if (v.bands() != 1) v = v.extract_band(0);
    v = to_uchar(v);
    return v.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
  }
  if (v.interpretation() == VIPS_INTERPRETATION_sRGB && v.bands() == 3 && v.format() == VIPS_FORMAT_UCHAR) return v;
  try {
    v = v.colourspace(VIPS_INTERPRETATION_sRGB);
  } catch (const vips::VError&) {
    // No known route (a "multiband" label on three bands, say): take the
    // bands as they are.
    vips_error_clear();
    if (v.bands() == 1) v = v.bandjoin(v).bandjoin(v);
    if (v.bands() > 3) v = v.extract_band(0, VImage::option()->set("n", 3));
    v = v.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  }
  v = to_uchar(v);
  return v.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

VImage colour_part(const VImage& v) {
  if (!vips_image_hasalpha(v.get_image())) return v;
  return v.extract_band(0, VImage::option()->set("n", v.bands() - 1));
}

VImage alpha_part8(const VImage& v) {
  VImage alpha = v.extract_band(v.bands() - 1);
  if (v.format() == VIPS_FORMAT_USHORT) return (alpha >> 8).cast(VIPS_FORMAT_UCHAR);
  return to_uchar(alpha.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_MULTIBAND)));
}

VImage srgba8(const VImage& v) {
  VImage colour = colour_as_srgb8(colour_part(v), false);
  VImage alpha = vips_image_hasalpha(v.get_image()) ? alpha_part8(v) : VImage::black(v.width(), v.height()) + 255;
  return colour.bandjoin(alpha.cast(VIPS_FORMAT_UCHAR))
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Metadata other than the ICC profile and resolution is not carried: EXIF
// sizes and orientation stop being true after the first crop.
VImage without_foreign_metadata(const VImage& v) {
  VImage out = v.copy();
  char** fields = vips_image_get_fields(out.get_image());
  for (char** field = fields; *field; ++field) {
    const std::string name = *field;
    if (name.starts_with("exif-") || name.starts_with("xmp-") || name.starts_with("iptc-") || name == "orientation" ||
        name.starts_with("png-comment") || name == "gif-comment") {
      out.remove(name.c_str());
    }
  }
  g_strfreev(fields);
  return out;
}

// An ICC profile of another colour space than the pixels (a CMYK profile on
// pixels converted to RGB) would make every reader misdraw them.
VImage with_matching_profile(const VImage& v) {
  if (!v.get_typeof(VIPS_META_ICC_NAME)) return v;
  size_t length = 0;
  const void* data = v.get_blob(VIPS_META_ICC_NAME, &length);
  bool matches = false;
  if (length >= 20) {
    const char* space = static_cast<const char*>(data) + 16;
    const int bands = colour_bands(v);
    matches = (bands == 3 && std::memcmp(space, "RGB ", 4) == 0) || (bands == 1 && std::memcmp(space, "GRAY", 4) == 0);
  }
  if (matches) return v;
  VImage out = v.copy();
  out.remove(VIPS_META_ICC_NAME);
  return out;
}

VImage prepared_for_writing(const VImage& v) { return with_matching_profile(without_foreign_metadata(v)); }

VipsSource* source_from_path(const std::filesystem::path& path) {
  // A source opens the plain file name; libvips' own file loaders would read
  // "[...]" in a name as load options.
  VipsSource* source = vips_source_new_from_file(path.c_str());
  if (!source) throw vips::VError();
  return source;
}

VipsSource* source_from_bytes(std::string_view bytes) {
  VipsBlob* blob = vips_blob_copy(bytes.data(), bytes.size());
  VipsSource* source = vips_source_new_from_blob(blob);
  vips_area_unref(reinterpret_cast<VipsArea*>(blob));
  if (!source) throw vips::VError();
  return source;
}

VImage open_source(VipsSource* raw, VipsAccess access) {
  vips::VSource source(raw, vips::STEAL);
  return VImage::new_from_source(source, "",
                                 VImage::option()->set("access", access)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

// Raster formats only: libvips also reads PDF, SVG and numeric text files,
// which no image tool takes as a picture.
void check_format(const VImage& v) {
  static const char* const kLoaders[] = {"jpegload", "pngload",  "webpload", "gifload", "tiffload",
                                         "heifload", "jp2kload", "jxlload",  "ppmload"};
  const char* loader = nullptr;
  if (v.get_typeof(VIPS_META_LOADER)) loader = v.get_string(VIPS_META_LOADER);
  const std::string name = loader ? loader : "";
  for (const char* allowed : kLoaders) {
    if (name.starts_with(allowed)) return;
  }
  throw ImageError("Not a supported image format");
}

void check_canvas(const VImage& v) {
  const auto pixels = static_cast<std::uint64_t>(v.width()) * static_cast<std::uint64_t>(v.height());
  if (v.width() <= 0 || v.height() <= 0) throw ImageError("Image has no pixels");
  if (pixels > kMaxPixels) {
    throw ImageError("Image is too large: " + std::to_string(v.width()) + " x " + std::to_string(v.height()) +
                     " pixels (at most " + std::to_string(kMaxPixels) + " pixels)");
  }
}

// Orientations 1 (as stored) and 2 (mirrored) read rows top to bottom.
bool upright_needs_random_access(int orientation) { return orientation > 2 && orientation <= 8; }

int orientation_of(const VImage& v) {
  if (!v.get_typeof(VIPS_META_ORIENTATION)) return 1;
  const int value = v.get_int(VIPS_META_ORIENTATION);
  return value >= 1 && value <= 8 ? value : 1;
}

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The input samples and their weights for each output position along one
// axis: the kernel is stretched by the shrink factor when shrinking, and
// each output pixel's centre maps onto the input's pixel-centre grid.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

std::vector<Taps> lanczos_taps(int in_size, int out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  std::vector<Taps> taps(out_size);
  for (int o = 0; o < out_size; ++o) {
    const double centre = (o + 0.5) * scale;
    const int first = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int last = std::min(in_size, static_cast<int>(std::floor(centre + support + 0.5)));
    Taps& t = taps[o];
    t.first = first;
    double total = 0;
    for (int i = first; i < last; ++i) {
      const double weight = lanczos3((i - centre + 0.5) / stretch);
      t.weights.push_back(static_cast<float>(weight));
      total += weight;
    }
    if (total != 0) {
      for (float& weight : t.weights) weight = static_cast<float>(weight / total);
    }
  }
  return taps;
}

// Separable Lanczos resampling in memory, for sizes libvips would enlarge
// with its bicubic interpolator instead. The input is 8 or 16 bits a band;
// alpha, when present, is premultiplied around the filtering.
VImage lanczos_in_memory(const VImage& in, int width, int height) {
  const int bands = in.bands();
  const bool alpha = vips_image_hasalpha(in.get_image());
  const double max_value = in.format() == VIPS_FORMAT_USHORT ? 65535.0 : 255.0;
  const int in_width = in.width(), in_height = in.height();
  size_t size = 0;
  void* memory = in.cast(VIPS_FORMAT_FLOAT).write_to_memory(&size);
  std::vector<float> source(static_cast<const float*>(memory),
                            static_cast<const float*>(memory) + size / sizeof(float));
  g_free(memory);
  if (alpha) {
    for (std::size_t p = 0; p < source.size(); p += bands) {
      const float a = source[p + bands - 1] / static_cast<float>(max_value);
      for (int b = 0; b < bands - 1; ++b) source[p + b] *= a;
    }
  }
  const auto across = lanczos_taps(in_width, width);
  std::vector<float> rows(static_cast<std::size_t>(width) * in_height * bands);
  for (int y = 0; y < in_height; ++y) {
    const float* line = source.data() + static_cast<std::size_t>(y) * in_width * bands;
    float* out = rows.data() + static_cast<std::size_t>(y) * width * bands;
    for (int x = 0; x < width; ++x) {
      const Taps& t = across[x];
      for (int b = 0; b < bands; ++b) {
        float sum = 0;
        for (std::size_t k = 0; k < t.weights.size(); ++k) sum += t.weights[k] * line[(t.first + k) * bands + b];
        out[static_cast<std::size_t>(x) * bands + b] = sum;
      }
    }
  }
  source = {};
  const auto down = lanczos_taps(in_height, height);
  std::vector<float> result(static_cast<std::size_t>(width) * height * bands);
  const std::size_t stride = static_cast<std::size_t>(width) * bands;
  for (int y = 0; y < height; ++y) {
    const Taps& t = down[y];
    float* out = result.data() + y * stride;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const float weight = t.weights[k];
      const float* line = rows.data() + (t.first + k) * stride;
      for (std::size_t i = 0; i < stride; ++i) out[i] += weight * line[i];
    }
  }
  rows = {};
  for (std::size_t p = 0; p < result.size(); p += bands) {
    if (alpha) {
      const float a = std::clamp(result[p + bands - 1], 0.0f, static_cast<float>(max_value));
      result[p + bands - 1] = a;
      for (int b = 0; b < bands - 1; ++b) {
        result[p + b] = a > 0 ? result[p + b] * static_cast<float>(max_value) / a : 0.0f;
      }
    }
    for (int b = 0; b < bands; ++b) result[p + b] = std::clamp(result[p + b], 0.0f, static_cast<float>(max_value));
  }
  VipsImage* raw = vips_image_new_from_memory_copy(result.data(), result.size() * sizeof(float), width, height, bands,
                                                   VIPS_FORMAT_FLOAT);
  if (!raw) throw vips::VError();
  VImage out = VImage(raw).rint().cast(in.format());
  out = out.copy(
      VImage::option()->set("interpretation", in.interpretation())->set("xres", in.xres())->set("yres", in.yres()));
  if (in.get_typeof(VIPS_META_ICC_NAME)) {
    size_t length = 0;
    const void* profile = in.get_blob(VIPS_META_ICC_NAME, &length);
    vips_image_set_blob_copy(out.get_image(), VIPS_META_ICC_NAME, profile, length);
  }
  return out;
}

template <class OpenSource>
Image load_from(const OpenSource& open, const std::string& what, const LoadOptions& options) {
  initialize();
  vips_error_clear();  // a message left from before would lead this one's
  try {
    VImage v = open_source(open(), VIPS_ACCESS_RANDOM);  // header only until pixels are asked for
    check_format(v);
    check_canvas(v);
    const int orientation = orientation_of(v);
    if (options.sequential && !(options.upright && upright_needs_random_access(orientation))) {
      v = open_source(open(), VIPS_ACCESS_SEQUENTIAL);
    }
    if (options.upright && orientation != 1) v = v.autorot();
    return Image(v);
  } catch (const vips::VError& error) {
    fail("Cannot open image " + what, error);
  } catch (const ImageError& error) {
    throw ImageError("Cannot open image " + what + ": " + error.what());
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A resize's output size: positive and within the pixel limit.
void check_target_size(int width, int height) {
  if (width <= 0 || height <= 0) {
    throw ImageError("Target size must be positive, got " + std::to_string(width) + " x " + std::to_string(height));
  }
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxPixels) {
    throw ImageError("Target size is too large: " + std::to_string(width) + " x " + std::to_string(height));
  }
}

template <class Write>
void write_atomically(const std::filesystem::path& dest, const Write& write) {
  initialize();
  try {
    produce_file_atomically(dest, [&](const std::filesystem::path& part) { write(part); });
  } catch (const vips::VError& error) {
    fail("Cannot write image " + dest.string(), error);
  }
}

}  // namespace

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("bexlo") != 0) throw ImageError("Cannot start libvips: " + first_line(vips_error_buffer()));
    // Tools open files by name; a cached result could outlive the file it
    // was read from.
    vips_cache_set_max(0);
    vips_concurrency_set(settings::cpu_threads());
  });
}

Mode Image::mode() const {
  const VipsInterpretation interpretation = pixels_.interpretation();
  const int bands = pixels_.bands();
  if (interpretation == VIPS_INTERPRETATION_CMYK) return bands == 4 ? Mode::cmyk : Mode::other;
  if (bands == 1) return Mode::grey;
  if (bands == 2) return Mode::grey_alpha;
  if (bands == 3) return Mode::rgb;
  if (bands == 4) return Mode::rgba;
  return Mode::other;
}

bool Image::has_alpha() const { return vips_image_hasalpha(pixels_.get_image()); }

bool Image::eight_bit() const { return pixels_.format() == VIPS_FORMAT_UCHAR; }

bool Image::from_palette() const {
  return pixels_.get_typeof("palette-bit-depth") != 0 || pixels_.get_typeof("palette") != 0;
}

std::optional<std::string> Image::icc_profile() const {
  if (!pixels_.get_typeof(VIPS_META_ICC_NAME)) return std::nullopt;
  size_t length = 0;
  const void* data = pixels_.get_blob(VIPS_META_ICC_NAME, &length);
  return std::string(static_cast<const char*>(data), length);
}

Resolution Image::resolution() const { return {pixels_.xres() * kMmPerInch, pixels_.yres() * kMmPerInch}; }

void require_complete(const std::filesystem::path& path) {
  initialize();
  VImage v;
  try {
    v = open_source(source_from_path(path), VIPS_ACCESS_SEQUENTIAL);
  } catch (const vips::VError& error) {
    // A header that does not read: the caller's own reader decides, unless
    // the header itself was cut short.
    const bool cut = tells_of_truncation(error.what());
    vips_error_clear();
    if (cut) throw ImageError(kIncompleteImage);
    return;
  }
  try {
    (void)v.avg();  // every pixel decoded once
  } catch (const vips::VError&) {
    vips_error_clear();
    throw ImageError(kIncompleteImage);
  }
}

Image load(const std::filesystem::path& path, const LoadOptions& options) {
  return load_from([&] { return source_from_path(path); }, path.string(), options);
}

Image load_buffer(std::string_view bytes, const LoadOptions& options) {
  return load_from([&] { return source_from_bytes(bytes); }, "from memory", options);
}

int exif_orientation(const Image& image) { return orientation_of(image.vips()); }

Image with_icc_profile(const Image& image, const std::optional<std::string>& profile) {
  VImage out = image.vips().copy();
  if (profile) {
    vips_image_set_blob_copy(out.get_image(), VIPS_META_ICC_NAME, profile->data(), profile->size());
  } else if (out.get_typeof(VIPS_META_ICC_NAME)) {
    out.remove(VIPS_META_ICC_NAME);
  }
  return Image(out);
}

Image with_resolution(const Image& image, const Resolution& resolution) {
  return Image(image.vips().copy(
      VImage::option()->set("xres", resolution.x_dpi / kMmPerInch)->set("yres", resolution.y_dpi / kMmPerInch)));
}

Image with_profile_and_resolution_of(const Image& image, const Image& source) {
  return with_resolution(with_icc_profile(image, source.icc_profile()), source.resolution());
}

Image to_rgb(const Image& image) {
  try {
    return Image(colour_as_srgb8(colour_part(image.vips()), false));
  } catch (const vips::VError& error) {
    fail("Cannot convert image to RGB", error);
  }
}

Image to_rgba(const Image& image) {
  try {
    return Image(srgba8(image.vips()));
  } catch (const vips::VError& error) {
    fail("Cannot convert image to RGBA", error);
  }
}

Image flatten_on_white(const Image& image) {
  try {
    VImage rgba = srgba8(image.vips());
    return Image(rgba.flatten(VImage::option()->set("background", std::vector<double>{255, 255, 255}))
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const vips::VError& error) {
    fail("Cannot lay image onto white", error);
  }
}

Image prepare_for_jpeg(const Image& image, bool carries_transparency) {
  if (carries_transparency && image.has_alpha()) return flatten_on_white(image);
  return to_rgb(image);
}

Image crop(const Image& image, int left, int top, int width, int height) {
  if (width <= 0 || height <= 0) {
    throw ImageError("Crop size must be positive, got " + std::to_string(width) + " x " + std::to_string(height));
  }
  const VImage& v = image.vips();
  try {
    const bool inside = left >= 0 && top >= 0 && static_cast<long long>(left) + width <= v.width() &&
                        static_cast<long long>(top) + height <= v.height();
    if (inside) return Image(v.extract_area(left, top, width, height));
    const bool overlaps = static_cast<long long>(left) + width > 0 && static_cast<long long>(top) + height > 0 &&
                          left < v.width() && top < v.height();
    if (!overlaps) {
      // libvips' embed needs some overlap; one black pixel of the image
      // (keeping its bands, format and metadata) grown to the box does not.
      VImage black = (v.extract_area(0, 0, 1, 1) * 0).cast(v.format());
      return Image(black.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_BLACK)));
    }
    // Embedding places the image inside a canvas of the box's size; black,
    // with alpha 0 where there is an alpha channel, fills the rest.
    return Image(v.embed(-left, -top, width, height, VImage::option()->set("extend", VIPS_EXTEND_BLACK)));
  } catch (const vips::VError& error) {
    fail("Cannot crop image", error);
  }
}

Image resize_exact(const Image& image, int width, int height) {
  check_target_size(width, height);
  const VImage& in = image.vips();
  try {
    if (in.width() == width && in.height() == height) return image;
    if (width > in.width() || height > in.height()) {
      // Enlarging along either axis: libvips would interpolate bicubically
      // there. An axis that shrinks is shrunk by libvips first, streaming;
      // then our own Lanczos filter enlarges in memory, from an input no
      // larger than the output.
      Image shrunk = resize_exact(image, std::min(width, in.width()), std::min(height, in.height()));
      VImage source = shrunk.vips();
      if (source.format() != VIPS_FORMAT_UCHAR && source.format() != VIPS_FORMAT_USHORT) source = to_uchar(source);
      return Image(lanczos_in_memory(source, width, height));
    }
    const bool alpha = image.has_alpha();
    const VipsBandFormat format = in.format();
    VImage v = alpha ? in.premultiply() : in;
    const double hscale = static_cast<double>(width) / in.width();
    const double vscale = static_cast<double>(height) / in.height();
    // gap 0: one Lanczos pass over the full image, no box pre-shrink. Past
    // libvips' largest kernel (a shrink of about 333) a box shrink to
    // within twice the target comes first.
    constexpr double kLargestPureShrink = 300.0;
    const bool pure = 1.0 / hscale <= kLargestPureShrink && 1.0 / vscale <= kLargestPureShrink;
    v = v.resize(
        hscale,
        VImage::option()->set("vscale", vscale)->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", pure ? 0.0 : 2.0));
    if (alpha) v = v.unpremultiply().rint().cast(format);
    // libvips rounds the scaled size; a pixel too many or too few is
    // trimmed or repeated at the far edge so the size is exact.
    if (v.width() != width || v.height() != height) {
      v = v.embed(0, 0, width, height, VImage::option()->set("extend", VIPS_EXTEND_COPY));
    }
    return Image(v);
  } catch (const vips::VError& error) {
    fail("Cannot resize image", error);
  }
}

Image resize_nearest(const Image& image, int width, int height) {
  check_target_size(width, height);
  const VImage& in = image.vips();
  try {
    if (in.width() == width && in.height() == height) return image;
    // Output pixel x takes input pixel floor((x + 0.5) * in / out): an index
    // map through mapim, which with nearest sampling copies values only.
    vips::VImage xy = vips::VImage::xyz(width, height).cast(VIPS_FORMAT_FLOAT) + 0.5;
    const double sx = static_cast<double>(in.width()) / width;
    const double sy = static_cast<double>(in.height()) / height;
    vips::VImage index = (xy * std::vector<double>{sx, sy}).floor();
    VImage out = in.mapim(index, VImage::option()->set("interpolate", vips::VInterpolate::new_from_name("nearest")));
    return Image(out.cast(in.format()).copy(VImage::option()->set("interpretation", in.interpretation())));
  } catch (const vips::VError& error) {
    fail("Cannot resize image", error);
  }
}

Image max_filter(const Image& image, int radius) {
  if (radius < 0) throw ImageError("Filter radius must not be negative, got " + std::to_string(radius));
  if (radius == 0) return image;
  try {
    const int size = 2 * radius + 1;
    // The maximum over a square is the maximum over its rows' maxima: two
    // passes of `size` values instead of one of size * size.
    return Image(image.vips().rank(size, 1, size - 1).rank(1, size, size - 1));
  } catch (const vips::VError& error) {
    fail("Cannot filter image", error);
  }
}

Image threshold_mask(const Image& image, double threshold) {
  try {
    VImage v = image.vips();
    if (image.has_alpha()) v = v.extract_band(0, VImage::option()->set("n", v.bands() - 1));
    if (v.bands() >= 3) {
      v = v.extract_band(0, VImage::option()->set("n", 3))
              .cast(VIPS_FORMAT_FLOAT)
              .recomb(VImage::new_matrixv(3, 1, 0.299, 0.587, 0.114));
    } else if (v.bands() == 2) {
      v = v.extract_band(0);  // two bands without alpha: the first is the grey
    }
    return Image(
        (v > threshold).cast(VIPS_FORMAT_UCHAR).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)));
  } catch (const vips::VError& error) {
    fail("Cannot read the mask", error);
  }
}

double max_value(const Image& image) {
  try {
    return image.vips().max();
  } catch (const vips::VError& error) {
    fail("Cannot read image", error);
  }
}

Image choose_by_mask(const Image& mask, const Image& inside, const Image& outside) {
  const VImage& out = outside.vips();
  if (mask.bands() != 1 || inside.bands() != outside.bands() || mask.width() != out.width() ||
      mask.height() != out.height() || inside.width() != out.width() || inside.height() != out.height()) {
    throw ImageError("Cannot compose images of different sizes or bands");
  }
  try {
    VImage chosen = mask.vips().ifthenelse(inside.vips(), out);
    return Image(chosen.cast(out.format()).copy(VImage::option()->set("interpretation", out.interpretation())));
  } catch (const vips::VError& error) {
    fail("Cannot compose the result", error);
  }
}

Image insert(const Image& base, const Image& part, int x, int y) {
  try {
    VImage piece = part.vips();
    if (piece.bands() != base.bands()) throw ImageError("Cannot insert an image of other bands");
    if (piece.format() != base.vips().format()) piece = piece.cast(base.vips().format());
    return Image(base.vips().insert(piece, x, y));
  } catch (const vips::VError& error) {
    fail("Cannot place the filled area", error);
  }
}

Image in_memory(const Image& image) {
  try {
    return Image(image.vips().copy_memory());
  } catch (const vips::VError& error) {
    fail("Cannot read image", error);
  }
}

void clear_errors() {
  initialize();
  vips_error_clear();
}

Size rotated_size(int width, int height, double degrees_clockwise) {
  const double radians = degrees_clockwise * std::numbers::pi / 180.0;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  bool first = true;
  for (double cx : {-width / 2.0, width / 2.0}) {
    for (double cy : {-height / 2.0, height / 2.0}) {
      const double x = cx * c - cy * s;
      const double y = cx * s + cy * c;
      if (first || x < min_x) min_x = x;
      if (first || x > max_x) max_x = x;
      if (first || y < min_y) min_y = y;
      if (first || y > max_y) max_y = y;
      first = false;
    }
  }
  // Rounding noise (a width of 100.0000000001) must not add a pixel.
  auto settle = [](double value) { return std::round(value * 1e6) / 1e6; };
  return {static_cast<int>(std::ceil(settle(max_x)) - std::floor(settle(min_x))),
          static_cast<int>(std::ceil(settle(max_y)) - std::floor(settle(min_y)))};
}

Image rotate(const Image& image, double degrees_clockwise) {
  try {
    VImage rgba = srgba8(image.vips());
    const double turn = std::fmod(std::fmod(degrees_clockwise, 360.0) + 360.0, 360.0);
    if (turn == 0.0) return Image(rgba);
    if (turn == 90.0) return Image(rgba.rot90());
    if (turn == 180.0) return Image(rgba.rot180());
    if (turn == 270.0) return Image(rgba.rot270());
    const Size size = rotated_size(rgba.width(), rgba.height(), degrees_clockwise);
    const double radians = degrees_clockwise * std::numbers::pi / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    // The input's centre goes to the origin, is turned, and lands on the
    // canvas centre; premultiplied so transparent edges do not bleed black.
    VImage turned =
        rgba.premultiply().affine({c, -s, s, c}, VImage::option()
                                                     ->set("interpolate", vips::VInterpolate::new_from_name("bicubic"))
                                                     ->set("oarea", std::vector<int>{0, 0, size.width, size.height})
                                                     ->set("idx", -rgba.width() / 2.0)
                                                     ->set("idy", -rgba.height() / 2.0)
                                                     ->set("odx", size.width / 2.0)
                                                     ->set("ody", size.height / 2.0)
                                                     ->set("background", std::vector<double>{0, 0, 0, 0}));
    return Image(turned.unpremultiply()
                     .rint()
                     .cast(VIPS_FORMAT_UCHAR)
                     .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const vips::VError& error) {
    fail("Cannot rotate image", error);
  }
}

Image compose_over(const Image& base, const Image& overlay, int x, int y) {
  try {
    VImage under = srgba8(base.vips());
    VImage over = srgba8(overlay.vips());
    // Clip the overlay to the base first, so positions far outside cost
    // nothing and libvips never sees an offset past its canvas.
    const int left = std::max(x, 0);
    const int top = std::max(y, 0);
    const int right = static_cast<int>(std::min<long long>(static_cast<long long>(x) + over.width(), under.width()));
    const int bottom = static_cast<int>(std::min<long long>(static_cast<long long>(y) + over.height(), under.height()));
    if (right <= left || bottom <= top) return Image(under);
    over = over.extract_area(left - x, top - y, right - left, bottom - top);
    VImage out = under.composite2(over, VIPS_BLEND_MODE_OVER, VImage::option()->set("x", left)->set("y", top));
    return Image(to_uchar(out).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)));
  } catch (const vips::VError& error) {
    fail("Cannot compose images", error);
  }
}

void save_jpeg(const Image& image, const std::filesystem::path& dest, const JpegOptions& options) {
  if (image.has_alpha()) throw ImageError("JPEG cannot hold transparency: " + dest.string());
  if (image.width() > kMaxJpegSide || image.height() > kMaxJpegSide) {
    throw ImageError("Image is too large for JPEG: " + std::to_string(image.width()) + " x " +
                     std::to_string(image.height()) + " pixels (at most " + std::to_string(kMaxJpegSide) + " a side)");
  }
  VImage v = image.vips();
  try {
    const bool grey = v.bands() == 1;
    v = colour_as_srgb8(v, grey);
    v = prepared_for_writing(v);
  } catch (const vips::VError& error) {
    fail("Cannot write image " + dest.string(), error);
  }
  write_atomically(dest, [&](const std::filesystem::path& part) {
    v.jpegsave(part.c_str(), VImage::option()
                                 ->set("Q", options.quality)
                                 ->set("subsample_mode", options.chroma_subsampling ? VIPS_FOREIGN_SUBSAMPLE_ON
                                                                                    : VIPS_FOREIGN_SUBSAMPLE_OFF)
                                 ->set("strip", false));
  });
}

// PNG holds grey and RGB, with or without alpha, in 8 or 16 bits; anything
// else (CMYK, Lab, floats) is converted to 8-bit sRGB first.
bool png_can_hold(const VImage& v) {
  if (v.format() != VIPS_FORMAT_UCHAR && v.format() != VIPS_FORMAT_USHORT) return false;
  const VipsInterpretation interpretation = v.interpretation();
  if (v.bands() <= 2) return interpretation != VIPS_INTERPRETATION_CMYK && interpretation != VIPS_INTERPRETATION_LAB;
  if (v.bands() > 4) return false;
  return interpretation == VIPS_INTERPRETATION_sRGB || interpretation == VIPS_INTERPRETATION_RGB16 ||
         interpretation == VIPS_INTERPRETATION_RGB || interpretation == VIPS_INTERPRETATION_MULTIBAND;
}

void save_png(const Image& image, const std::filesystem::path& dest) {
  VImage v = image.vips();
  try {
    if (!png_can_hold(v)) v = image.has_alpha() ? srgba8(v) : colour_as_srgb8(v, false);
    v = prepared_for_writing(v);
  } catch (const vips::VError& error) {
    fail("Cannot write image " + dest.string(), error);
  }
  write_atomically(dest, [&](const std::filesystem::path& part) {
    v.pngsave(
        part.c_str(),
        VImage::option()->set("compression", 6)->set("interlace", false)->set("palette", false)->set("strip", false));
  });
}

void save_palette_png(const Image& image, const std::filesystem::path& dest) {
  if (!image.from_palette()) return save_png(image, dest);
  VImage v = image.vips();
  int depth = 8;
  try {
    if (v.get_typeof("palette-bit-depth") != 0) depth = v.get_int("palette-bit-depth");
    if (depth != 1 && depth != 2 && depth != 4) depth = 8;
    if (!png_can_hold(v)) v = image.has_alpha() ? srgba8(v) : colour_as_srgb8(v, false);
    v = prepared_for_writing(v);
  } catch (const vips::VError& error) {
    fail("Cannot write image " + dest.string(), error);
  }
  write_atomically(dest, [&](const std::filesystem::path& part) {
    // At most as many colours as the palette held: quality 100 without
    // dithering gives each of them its own entry, exactly.
    v.pngsave(part.c_str(), VImage::option()
                                ->set("compression", 6)
                                ->set("interlace", false)
                                ->set("palette", true)
                                ->set("Q", 100)
                                ->set("dither", 0.0)
                                ->set("effort", 10)
                                ->set("bitdepth", depth)
                                ->set("strip", false));
  });
}

namespace {

bool saver_takes_quality(const char* saver) {
  VipsOperation* operation = vips_operation_new(saver);
  if (!operation) {
    vips_error_clear();
    return false;
  }
  GParamSpec* spec = nullptr;
  VipsArgumentClass* argument_class = nullptr;
  VipsArgumentInstance* argument_instance = nullptr;
  const bool takes =
      vips_object_get_argument(VIPS_OBJECT(operation), "Q", &spec, &argument_class, &argument_instance) == 0;
  g_object_unref(operation);
  vips_error_clear();
  return takes;
}

void save_with(const Image& image, const std::filesystem::path& dest, std::string_view extension,
               std::optional<int> quality) {
  const std::string ext = lower(extension);
  if (ext == ".jpg" || ext == ".jpeg") return save_jpeg(image, dest, {.quality = quality.value_or(100)});
  if (ext == ".png") return save_png(image, dest);
  initialize();
  const char* saver = ext.size() < 2 || ext.find_first_of("[]") != std::string::npos
                          ? nullptr
                          : vips_foreign_find_save_target(ext.c_str());
  if (!saver) {
    vips_error_clear();
    throw ImageError("Cannot write images as \"" + std::string(extension) + "\": " + dest.string());
  }
  std::string suffix = ext;
  if (quality && saver_takes_quality(saver)) suffix += "[Q=" + std::to_string(*quality) + "]";
  VImage v = prepared_for_writing(image.vips());
  write_atomically(dest, [&](const std::filesystem::path& part) {
    v.write_to_target(suffix.c_str(), vips::VTarget::new_to_file(part.c_str()));
  });
}

}  // namespace

void save_as(const Image& image, const std::filesystem::path& dest, std::string_view extension) {
  save_with(image, dest, extension, std::nullopt);
}

void save_by_extension(const Image& image, const std::filesystem::path& dest) {
  save_as(image, dest, dest.extension().string());
}

void save_by_extension(const Image& image, const std::filesystem::path& dest, int quality) {
  if (quality < 1 || quality > 100) throw ImageError("Quality must be 1 to 100, got " + std::to_string(quality));
  save_with(image, dest, dest.extension().string(), quality);
}

Pixels to_pixels(const Image& image) {
  if (image.bands() < 1 || image.bands() > 4) {
    throw ImageError("Cannot hand over an image of " + std::to_string(image.bands()) + " bands");
  }
  try {
    VImage v = to_uchar(image.vips());
    Pixels out;
    out.width = v.width();
    out.height = v.height();
    out.channels = v.bands();
    size_t size = 0;
    void* memory = v.write_to_memory(&size);
    const auto* bytes = static_cast<const std::uint8_t*>(memory);
    out.data.assign(bytes, bytes + size);
    g_free(memory);
    return out;
  } catch (const vips::VError& error) {
    fail("Cannot read pixels", error);
  }
}

Image from_pixels(const Pixels& pixels) {
  initialize();
  if (pixels.channels < 1 || pixels.channels > 4 || pixels.width <= 0 || pixels.height <= 0 ||
      pixels.data.size() != static_cast<size_t>(pixels.width) * pixels.height * pixels.channels) {
    throw ImageError("Pixel buffer does not match its size");
  }
  VipsImage* raw = vips_image_new_from_memory_copy(pixels.data.data(), pixels.data.size(), pixels.width, pixels.height,
                                                   pixels.channels, VIPS_FORMAT_UCHAR);
  if (!raw) throw ImageError("Cannot wrap pixels: " + first_line(vips_error_buffer()));
  VImage v(raw);
  const VipsInterpretation interpretation = pixels.channels <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return Image(v.copy(VImage::option()->set("interpretation", interpretation)));
}

Image high_bytes(const Image& image) {
  try {
    return Image((image.vips() >> 8).cast(VIPS_FORMAT_UCHAR));
  } catch (const vips::VError& e) {
    fail("Cannot convert the image", e);
  }
}

namespace {

struct RowSink {
  const std::function<void(std::string_view)>* row;
  std::string failure;
};

int hand_rows(VipsRegion* region, VipsRect* area, void* user) {
  auto* sink = static_cast<RowSink*>(user);
  try {
    const std::size_t row_bytes = VIPS_REGION_SIZEOF_LINE(region);
    for (int y = area->top; y < area->top + area->height; ++y) {
      (*sink->row)(std::string_view(reinterpret_cast<const char*>(VIPS_REGION_ADDR(region, area->left, y)), row_bytes));
    }
    return 0;
  } catch (const std::exception& e) {
    sink->failure = e.what();
    return -1;
  }
}

}  // namespace

void for_each_row(const Image& image, const std::function<void(std::string_view row)>& row) {
  initialize();
  RowSink sink{&row, {}};
  if (vips_sink_disc(image.vips().get_image(), hand_rows, &sink) == 0) return;
  // libvips' reason, or the one message of a truncated file.
  if (sink.failure.empty()) fail_with_vips_error("Cannot read the image", vips::VError());
  throw ImageError("Cannot read the image: " + sink.failure);
}

}  // namespace bexlo::image
