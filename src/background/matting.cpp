#include "background/matting.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

namespace bexlo::background {
namespace {

// Window radius of the matting Laplacian (3 x 3 windows) and its
// regularisation, for colours in 0..1.
constexpr int kWindowRadius = 1;
constexpr double kEpsilon = 1e-6;
// Conjugate gradients stop once the residual has shrunk by this factor.
constexpr double kRelativeTolerance = 1e-4;
// Box sizes of the two blur-fusion passes, in full-size pixels.
constexpr int kFusionCoarse = 90;
constexpr int kFusionFine = 6;
// Rows of the full-size image handled at once when enlarging.
constexpr int kStripRows = 256;

double working_scale(cv::Size size, long long max_pixels) {
  const double pixels = static_cast<double>(size.width) * size.height;
  if (max_pixels <= 0 || pixels <= static_cast<double>(max_pixels)) return 1.0;
  return std::sqrt(static_cast<double>(max_pixels) / pixels);
}

cv::Size scaled(cv::Size size, double scale) {
  return {std::max(1, static_cast<int>(std::lround(size.width * scale))),
          std::max(1, static_cast<int>(std::lround(size.height * scale)))};
}

cv::Mat to_unit_float(const cv::Mat& image, cv::Size size) {
  cv::Mat resized = image;
  if (image.size() != size) cv::resize(image, resized, size, 0, 0, cv::INTER_AREA);
  cv::Mat unit;
  resized.convertTo(unit, CV_MAKETYPE(CV_32F, image.channels()), 1.0 / 255.0);
  return unit;
}

// Rows [y0, y0 + rows) of `small` enlarged bilinearly to `full`, the same
// pixels a whole-image resize gives, without holding the whole enlargement.
cv::Mat enlarged_rows(const cv::Mat& small, cv::Size full, int y0, int rows) {
  const double sx = static_cast<double>(small.cols) / full.width;
  const double sy = static_cast<double>(small.rows) / full.height;
  cv::Matx23d to_source(sx, 0, 0.5 * sx - 0.5, 0, sy, (y0 + 0.5) * sy - 0.5);
  cv::Mat strip;
  cv::warpAffine(small, strip, to_source, cv::Size(full.width, rows), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                 cv::BORDER_REPLICATE);
  return strip;
}

cv::Mat box_mean(const cv::Mat& src, int radius) {
  cv::Mat out;
  cv::boxFilter(src, out, -1, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
  return out;
}

cv::Mat box_sum(const cv::Mat& src, int radius) {
  cv::Mat out;
  cv::boxFilter(src, out, -1, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
  return out;
}

// The matting Laplacian of one image, applied as an operator. Only windows
// that lie wholly inside the image count, which keeps it symmetric and
// positive semi-definite, as conjugate gradients need.
class MattingLaplacian {
 public:
  MattingLaplacian(const cv::Mat& image, int radius) : image_(image), radius_(radius) {
    const int n = (2 * radius + 1) * (2 * radius + 1);
    valid_ = cv::Mat::zeros(image.size(), CV_32F);
    if (image.rows > 2 * radius && image.cols > 2 * radius) {
      valid_(cv::Rect(radius, radius, image.cols - 2 * radius, image.rows - 2 * radius)).setTo(1.0f);
    }
    window_count_ = box_sum(valid_, radius);
    mean_ = box_mean(image, radius);

    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    cv::Mat products[6];
    const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int k = 0; k < 6; ++k) products[k] = box_mean(channels[pairs[k][0]].mul(channels[pairs[k][1]]), radius);

    inverse_ = cv::Mat(image.size(), CV_32FC(6));
    const float regular = static_cast<float>(kEpsilon / n);
    for (int y = 0; y < image.rows; ++y) {
      const cv::Vec3f* mu = mean_.ptr<cv::Vec3f>(y);
      cv::Vec6f* inv = inverse_.ptr<cv::Vec6f>(y);
      const float* p[6];
      for (int k = 0; k < 6; ++k) p[k] = products[k].ptr<float>(y);
      for (int x = 0; x < image.cols; ++x) {
        const double a = p[0][x] - mu[x][0] * mu[x][0] + regular;
        const double b = p[1][x] - mu[x][0] * mu[x][1];
        const double c = p[2][x] - mu[x][0] * mu[x][2];
        const double d = p[3][x] - mu[x][1] * mu[x][1] + regular;
        const double e = p[4][x] - mu[x][1] * mu[x][2];
        const double f = p[5][x] - mu[x][2] * mu[x][2] + regular;
        // Inverse of the symmetric [[a b c] [b d e] [c e f]] by cofactors.
        const double A = d * f - e * e, B = c * e - b * f, C = b * e - c * d;
        double det = a * A + b * B + c * C;
        if (std::abs(det) < 1e-30) det = 1e-30;
        inv[x] = cv::Vec6f(static_cast<float>(A / det), static_cast<float>(B / det), static_cast<float>(C / det),
                           static_cast<float>((a * f - c * c) / det), static_cast<float>((b * c - a * e) / det),
                           static_cast<float>((a * d - b * b) / det));
      }
    }
  }

  cv::Mat apply(const cv::Mat& p) const {
    const cv::Mat p_mean = box_mean(p, radius_);
    cv::Mat weighted;
    cv::Mat p3;
    cv::merge(std::vector<cv::Mat>{p, p, p}, p3);
    weighted = box_mean(image_.mul(p3), radius_);

    cv::Mat a(p.size(), CV_32FC3);
    cv::Mat b(p.size(), CV_32F);
    for (int y = 0; y < p.rows; ++y) {
      const cv::Vec3f* mu = mean_.ptr<cv::Vec3f>(y);
      const cv::Vec3f* m = weighted.ptr<cv::Vec3f>(y);
      const cv::Vec6f* inv = inverse_.ptr<cv::Vec6f>(y);
      const float* pm = p_mean.ptr<float>(y);
      const float* v = valid_.ptr<float>(y);
      cv::Vec3f* ay = a.ptr<cv::Vec3f>(y);
      float* by = b.ptr<float>(y);
      for (int x = 0; x < p.cols; ++x) {
        const float r0 = m[x][0] - mu[x][0] * pm[x];
        const float r1 = m[x][1] - mu[x][1] * pm[x];
        const float r2 = m[x][2] - mu[x][2] * pm[x];
        const cv::Vec6f& q = inv[x];
        const cv::Vec3f ak(q[0] * r0 + q[1] * r1 + q[2] * r2, q[1] * r0 + q[3] * r1 + q[4] * r2,
                           q[2] * r0 + q[4] * r1 + q[5] * r2);
        ay[x] = ak * v[x];
        by[x] = (pm[x] - ak.dot(mu[x])) * v[x];
      }
    }
    const cv::Mat a_sum = box_sum(a, radius_);
    const cv::Mat b_sum = box_sum(b, radius_);
    cv::Mat out(p.size(), CV_32F);
    for (int y = 0; y < p.rows; ++y) {
      const cv::Vec3f* img = image_.ptr<cv::Vec3f>(y);
      const cv::Vec3f* as = a_sum.ptr<cv::Vec3f>(y);
      const float* bs = b_sum.ptr<float>(y);
      const float* count = window_count_.ptr<float>(y);
      const float* py = p.ptr<float>(y);
      float* o = out.ptr<float>(y);
      for (int x = 0; x < p.cols; ++x) o[x] = count[x] * py[x] - (as[x].dot(img[x]) + bs[x]);
    }
    return out;
  }

 private:
  cv::Mat image_;
  int radius_;
  cv::Mat valid_, window_count_, mean_, inverse_;
};

// Solves L x = 0 for the pixels where `unknown` is set, the others held at
// their values in `x`.
void solve_unknown(const cv::Mat& image, const cv::Mat& unknown, cv::Mat& x, int max_iterations) {
  const MattingLaplacian laplacian(image, kWindowRadius);
  cv::Mat free_mask;
  unknown.convertTo(free_mask, CV_32F, 1.0 / 255.0);

  cv::Mat residual = -laplacian.apply(x).mul(free_mask);
  cv::Mat direction = residual.clone();
  double rs = residual.dot(residual);
  const double stop = rs * kRelativeTolerance * kRelativeTolerance;
  for (int i = 0; i < max_iterations && rs > stop && rs > 1e-20; ++i) {
    const cv::Mat ad = laplacian.apply(direction).mul(free_mask);
    const double curvature = direction.dot(ad);
    if (curvature <= 0) break;
    const double step = rs / curvature;
    cv::scaleAdd(direction, step, x, x);
    cv::scaleAdd(ad, -step, residual, residual);
    const double rs_next = residual.dot(residual);
    cv::scaleAdd(direction, rs_next / rs, residual, direction);
    rs = rs_next;
  }
}

// Local foreground and background means of one blur-fusion pass: box blurs
// of F * alpha and B * (1 - alpha), each divided by the blurred weight.
void fusion_means(const cv::Mat& fg, const cv::Mat& bg, const cv::Mat& alpha3, int box, cv::Mat& fg_mean,
                  cv::Mat& bg_mean) {
  const cv::Size k(box, box);
  cv::Mat weight_f, weight_b, sum_f, sum_b;
  const cv::Mat inverse = cv::Scalar::all(1.0) - alpha3;
  cv::blur(alpha3, weight_f, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::blur(inverse, weight_b, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::blur(fg.mul(alpha3), sum_f, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::blur(bg.mul(inverse), sum_b, k, cv::Point(-1, -1), cv::BORDER_REPLICATE);
  cv::divide(sum_f, weight_f + cv::Scalar::all(1e-5), fg_mean);
  cv::divide(sum_b, weight_b + cv::Scalar::all(1e-5), bg_mean);
}

// F = F_mean + alpha (I - alpha F_mean - (1 - alpha) B_mean), per pixel.
cv::Vec3f fused(const cv::Vec3f& image, float alpha, const cv::Vec3f& fg_mean, const cv::Vec3f& bg_mean) {
  cv::Vec3f f = fg_mean + alpha * (image - alpha * fg_mean - (1.0f - alpha) * bg_mean);
  for (int c = 0; c < 3; ++c) f[c] = std::clamp(f[c], 0.0f, 1.0f);
  return f;
}

void check_pair(const cv::Mat& rgb, const cv::Mat& single, const char* what) {
  if (rgb.empty() || rgb.type() != CV_8UC3) throw std::invalid_argument("an 8-bit RGB image is needed");
  if (single.size() != rgb.size() || single.type() != CV_8U) {
    throw std::invalid_argument(std::string("the ") + what + " must be 8-bit and the image's size");
  }
}

}  // namespace

cv::Mat smooth_mask(const cv::Mat& mask) {
  if (mask.empty() || mask.type() != CV_8U) throw std::invalid_argument("an 8-bit mask is needed");
  cv::Mat opened, blurred, clean;
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(3, 3)));
  cv::GaussianBlur(opened, blurred, cv::Size(5, 5), 2.0, 2.0, cv::BORDER_REPLICATE);
  cv::threshold(blurred, clean, 127, 255, cv::THRESH_BINARY);
  return clean;
}

cv::Mat make_trimap(const cv::Mat& mask, const MattingSettings& settings) {
  if (mask.empty() || mask.type() != CV_8U) throw std::invalid_argument("an 8-bit mask is needed");
  cv::Mat sure_fg = mask > settings.foreground_threshold;
  cv::Mat sure_bg = mask < settings.background_threshold;
  if (settings.erode_size > 0) {
    // The image border is not an edge of the object: outside counts as the
    // region itself (OpenCV's default border for erosion).
    const cv::Mat element =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(settings.erode_size, settings.erode_size));
    cv::erode(sure_fg, sure_fg, element);
    cv::erode(sure_bg, sure_bg, element);
  }
  cv::Mat trimap(mask.size(), CV_8U, cv::Scalar(kTrimapUnknown));
  trimap.setTo(kTrimapForeground, sure_fg);
  trimap.setTo(kTrimapBackground, sure_bg);
  return trimap;
}

cv::Mat estimate_alpha(const cv::Mat& rgb, const cv::Mat& trimap, const MattingSettings& settings) {
  check_pair(rgb, trimap, "trimap");
  const bool has_fg = cv::countNonZero(trimap == kTrimapForeground) > 0;
  const bool has_bg = cv::countNonZero(trimap == kTrimapBackground) > 0;
  if (cv::countNonZero((trimap != kTrimapForeground) & (trimap != kTrimapBackground)) == 0) return trimap.clone();
  if (!has_fg || !has_bg) return {};

  const double scale = working_scale(rgb.size(), settings.max_working_pixels);
  const cv::Size work = scaled(rgb.size(), scale);
  cv::Mat small_trimap = trimap;
  if (work != rgb.size()) cv::resize(trimap, small_trimap, work, 0, 0, cv::INTER_AREA);
  // Shrinking mixes the sure regions with the band; only pixels that stay
  // wholly sure are held fixed.
  cv::Mat unknown = (small_trimap != kTrimapForeground) & (small_trimap != kTrimapBackground);
  // A sure region too small to survive the shrink leaves nothing to solve
  // against on the copy either.
  if (cv::countNonZero(small_trimap == kTrimapForeground) == 0 ||
      cv::countNonZero(small_trimap == kTrimapBackground) == 0) {
    return {};
  }

  cv::Mat small_alpha(work, CV_32F, cv::Scalar(0.5));
  small_alpha.setTo(1.0f, small_trimap == kTrimapForeground);
  small_alpha.setTo(0.0f, small_trimap == kTrimapBackground);

  // Solve only around the band: pixels farther than two window radii from
  // it do not enter its equations.
  const cv::Rect band = cv::boundingRect(unknown);
  const int margin = 2 * kWindowRadius + 1;
  const cv::Rect area = cv::Rect(band.x - margin, band.y - margin, band.width + 2 * margin, band.height + 2 * margin) &
                        cv::Rect(0, 0, work.width, work.height);
  const cv::Mat image = to_unit_float(rgb, work);
  cv::Mat area_alpha = small_alpha(area).clone();
  solve_unknown(image(area).clone(), unknown(area), area_alpha, settings.solver_iterations);
  area_alpha.copyTo(small_alpha(area));
  cv::Mat small8;
  small_alpha.convertTo(small8, CV_8U, 255.0);  // saturates to 0..255

  cv::Mat alpha(rgb.size(), CV_8U);
  for (int y0 = 0; y0 < rgb.rows; y0 += kStripRows) {
    const int rows = std::min(kStripRows, rgb.rows - y0);
    cv::Mat strip = alpha.rowRange(y0, y0 + rows);
    if (work == rgb.size()) {
      small8.rowRange(y0, y0 + rows).copyTo(strip);
    } else {
      enlarged_rows(small8, rgb.size(), y0, rows).copyTo(strip);
    }
    const cv::Mat tri = trimap.rowRange(y0, y0 + rows);
    strip.setTo(255, tri == kTrimapForeground);
    strip.setTo(0, tri == kTrimapBackground);
  }
  return alpha;
}

void compose_cutout(const cv::Mat& rgb, const cv::Mat& alpha, cv::Mat& out, const MattingSettings& settings) {
  check_pair(rgb, alpha, "alpha");
  const double scale = working_scale(rgb.size(), settings.max_working_pixels);
  const cv::Size work = scaled(rgb.size(), scale);
  const cv::Mat image = to_unit_float(rgb, work);
  const cv::Mat small_alpha = to_unit_float(alpha, work);
  cv::Mat alpha3;
  cv::merge(std::vector<cv::Mat>{small_alpha, small_alpha, small_alpha}, alpha3);

  // Pass one from the image itself; pass two from pass one's estimates.
  cv::Mat fg_mean, bg_mean;
  fusion_means(image, image, alpha3, std::max(1, static_cast<int>(std::lround(kFusionCoarse * scale))), fg_mean,
               bg_mean);
  cv::Mat fg(image.size(), CV_32FC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      fg.at<cv::Vec3f>(y, x) = fused(image.at<cv::Vec3f>(y, x), small_alpha.at<float>(y, x),
                                     fg_mean.at<cv::Vec3f>(y, x), bg_mean.at<cv::Vec3f>(y, x));
    }
  }
  cv::Mat bg = bg_mean;
  fusion_means(fg, bg, alpha3, std::max(1, static_cast<int>(std::lround(kFusionFine * scale))), fg_mean, bg_mean);

  out.create(rgb.size(), CV_8UC4);
  for (int y0 = 0; y0 < rgb.rows; y0 += kStripRows) {
    const int rows = std::min(kStripRows, rgb.rows - y0);
    cv::Mat f_strip, b_strip;
    if (work == rgb.size()) {
      f_strip = fg_mean.rowRange(y0, y0 + rows);
      b_strip = bg_mean.rowRange(y0, y0 + rows);
    } else {
      f_strip = enlarged_rows(fg_mean, rgb.size(), y0, rows);
      b_strip = enlarged_rows(bg_mean, rgb.size(), y0, rows);
    }
    for (int r = 0; r < rows; ++r) {
      const int y = y0 + r;
      const cv::Vec3b* src = rgb.ptr<cv::Vec3b>(y);
      const unsigned char* a = alpha.ptr<unsigned char>(y);
      const cv::Vec3f* fm = f_strip.ptr<cv::Vec3f>(r);
      const cv::Vec3f* bm = b_strip.ptr<cv::Vec3f>(r);
      cv::Vec4b* dst = out.ptr<cv::Vec4b>(y);
      for (int x = 0; x < rgb.cols; ++x) {
        if (a[x] == 255) {
          dst[x] = cv::Vec4b(src[x][0], src[x][1], src[x][2], 255);
        } else if (a[x] == 0) {
          dst[x] = cv::Vec4b(0, 0, 0, 0);
        } else {
          const cv::Vec3f pixel(src[x][0] / 255.0f, src[x][1] / 255.0f, src[x][2] / 255.0f);
          const cv::Vec3f f = fused(pixel, a[x] / 255.0f, fm[x], bm[x]);
          dst[x] = cv::Vec4b(cv::saturate_cast<unsigned char>(f[0] * 255.0f),
                             cv::saturate_cast<unsigned char>(f[1] * 255.0f),
                             cv::saturate_cast<unsigned char>(f[2] * 255.0f), a[x]);
        }
      }
    }
  }
}

cv::Mat compose_cutout(const cv::Mat& rgb, const cv::Mat& alpha, const MattingSettings& settings) {
  cv::Mat out;
  compose_cutout(rgb, alpha, out, settings);
  return out;
}

void cut_out(const cv::Mat& rgb, cv::Mat mask, cv::Mat& out, const MattingSettings& settings) {
  check_pair(rgb, mask, "mask");
  const cv::Mat smoothed = smooth_mask(mask);
  mask.release();
  cv::Mat alpha = estimate_alpha(rgb, make_trimap(smoothed, settings), settings);
  // Without both sure regions (an object thinner than the erosion, say)
  // there is nothing to solve against; the smoothed mask is the best edge.
  if (alpha.empty()) alpha = smoothed;
  compose_cutout(rgb, alpha, out, settings);
}

cv::Mat cut_out(const cv::Mat& rgb, const cv::Mat& mask, const MattingSettings& settings) {
  cv::Mat out;
  cut_out(rgb, mask, out, settings);
  return out;
}

}  // namespace bexlo::background
