#pragma once
// Turning a coarse foreground mask into a cut-out with soft edges.
//
// 1. The mask is smoothed: a 3 x 3 opening removes specks, a 5 x 5 Gaussian
//    blur (sigma 2) rounds jagged edges, and a threshold at 128 makes it
//    clean again.
// 2. A trimap: mask values above the foreground threshold are sure
//    foreground, below the background threshold sure background; both sure
//    regions are eroded with a square structuring element of the erosion
//    size, and the rest is unknown.
// 3. Alpha in the unknown band by closed-form matting (Levin, Lischinski and
//    Weiss 2008): the matting Laplacian is applied without ever being stored,
//    through box filters (He, Sun and Tang 2010), and the unknown pixels are
//    solved by conjugate gradients with the sure pixels held fixed. Large
//    images are solved on a copy of at most `max_working_pixels` and the
//    alpha is enlarged back; the sure regions always keep their full-size
//    trimap values.
// 4. Foreground colours where alpha is partial by blur fusion (Forte and
//    Pitie 2021): local foreground and background means from alpha-weighted
//    box blurs, then the compositing equation corrects each pixel. The means
//    are estimated on the working copy and the correction is made at full
//    size, in strips, so memory stays a few bytes per pixel.
#include <opencv2/core.hpp>

namespace bexlo::background {

struct MattingSettings {
  int foreground_threshold = 240;
  int background_threshold = 10;
  int erode_size = 10;
  long long max_working_pixels = 1'000'000;
  int solver_iterations = 400;  // bound on conjugate-gradient steps
};

inline constexpr unsigned char kTrimapBackground = 0;
inline constexpr unsigned char kTrimapUnknown = 128;
inline constexpr unsigned char kTrimapForeground = 255;

// Step 1 on an 8-bit mask; the result holds only 0 and 255.
cv::Mat smooth_mask(const cv::Mat& mask);

// Step 2: 0 / 128 / 255 per pixel.
cv::Mat make_trimap(const cv::Mat& mask, const MattingSettings& settings = {});

// Step 3: 8-bit alpha at the image's size. `rgb` is 8-bit RGB, `trimap` as
// made above. A trimap without unknown pixels is its own alpha. One without
// sure foreground or without sure background (also on the working copy)
// gives nothing to solve against: the result is empty and the caller falls
// back to the mask.
cv::Mat estimate_alpha(const cv::Mat& rgb, const cv::Mat& trimap, const MattingSettings& settings = {});

// Step 4 and the assembly: 8-bit RGBA whose colours are the estimated
// foreground (zero where alpha is zero). `out` is (re)made the image's size
// unless it already is, so a caller may hand in a buffer of its own.
void compose_cutout(const cv::Mat& rgb, const cv::Mat& alpha, cv::Mat& out, const MattingSettings& settings = {});
cv::Mat compose_cutout(const cv::Mat& rgb, const cv::Mat& alpha, const MattingSettings& settings = {});

// Steps 1 to 4 from the network's mask to the RGBA cut-out. The mask is
// taken by value: moved in, it is freed as soon as it is smoothed.
void cut_out(const cv::Mat& rgb, cv::Mat mask, cv::Mat& out, const MattingSettings& settings = {});
cv::Mat cut_out(const cv::Mat& rgb, const cv::Mat& mask, const MattingSettings& settings = {});

}  // namespace bexlo::background
