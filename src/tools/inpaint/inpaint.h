#pragma once
// Object removal: what the user painted over is filled in, by the LaMa
// network when it is loaded, else by OpenCV's classic inpainting (Telea),
// and every pixel outside the painted area is the source's own.
//
// The steps are separate functions so the benchmark can time each one:
// open_inputs (source upright in RGB, mask binarised, widened, stretched),
// fill_with_network or fill_classic (a full-size RGB proposal), compose
// (the proposal inside the mask only), write_result (quality 100, 4:4:4
// JPEG, the source's RGB profile).
#include <filesystem>
#include <string>

#include "core/json.h"
#include "image/image.h"

namespace bexlo::tools::inpaint {

inline constexpr int kLongestNetworkSide = 1536;  // bounds the network's memory
inline constexpr int kMaskWidening = 3;           // a 7 x 7 maximum filter
inline constexpr const char* kNoModel = "Inpainting model is not available.";
inline constexpr const char* kOutputPrefix = "erased_";

// The size the network sees: unchanged up to 1536 pixels on the longer
// side, else both sides times 1536 / longer side, cut to whole pixels
// (never below one).
image::Size network_size(int width, int height);

struct Inputs {
  image::Image source;   // upright by EXIF, 8-bit sRGB, three bands, in memory
  image::Image mask;     // one band, 0 or 255, the source's size, in memory
  bool painted = false;  // whether the mask holds any 255
};

// The mask's own rule: alpha dropped, colours to one grey value
// (0.299 R + 0.587 G + 0.114 B, unrounded), every value above 0 painted,
// then widened by the 7 x 7 maximum filter. Any size; one band of 0/255.
image::Image binarised_mask(const image::Image& mask);

// Opens both files (any failure as image::ImageError naming the file) and
// brings the mask to the source's size with nearest-neighbour sampling.
Inputs open_inputs(const std::filesystem::path& image_file, const std::filesystem::path& mask_file);

// A network that fills a painted area: 8-bit RGB and a 0/255 mask of the
// same size in, 8-bit RGB of that size out.
class Network {
 public:
  virtual ~Network() = default;
  virtual image::Pixels fill(const image::Pixels& rgb, const image::Pixels& mask) = 0;
};

// The network's proposal at the source's size: the inputs shrunk to
// network_size (Lanczos for the image, nearest for the mask), the network
// run, its result enlarged back with Lanczos.
image::Image fill_with_network(const Inputs& inputs, Network& network);

// Telea's fast-marching inpainting on the full-size source, around the
// painted area only.
inline constexpr double kClassicRadius = 5.0;
image::Image fill_classic(const Inputs& inputs);

// The proposal where the mask is 255, the source everywhere else.
image::Image compose(const Inputs& inputs, const image::Image& filled);

// Writes by dest's extension at quality 100 (JPEG at 4:4:4) with the
// source's ICC profile when that profile describes RGB (a grey or CMYK
// profile no longer fits the RGB pixels written, so none is written then).
void write_result(const image::Image& final_image, const image::Image& source, const std::filesystem::path& dest);

// The task from stored names: inputs/<image_name> and inputs/<mask_name> to
// outputs/erased_<image_name>. The record is {"download_url"}, plus
// {"engine": "classic"} when the classic method ran. `network` null means
// the classic method. Throws std::runtime_error (or image::ImageError) with
// the reason; nothing is left in outputs/ then.
Json erase_file(const std::string& image_name, const std::string& mask_name, const std::filesystem::path& inputs_dir,
                const std::filesystem::path& outputs_dir, Network* network);

}  // namespace bexlo::tools::inpaint
