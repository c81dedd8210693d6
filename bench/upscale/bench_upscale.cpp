// Seconds per output megapixel of the fourfold enlargement of a 600 x 400
// picture: OpenCV's bicubic resize as the reference, the generated test
// graph through the super-resolution path, and the real EDSR_x4.pb when a
// path to it is given. Usage: bench_upscale FIXTURE.pb [EDSR_x4.pb] [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "tools/upscale/upscale.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_seconds(int repetitions, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bexlo::tools::upscale;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIXTURE.pb [EDSR_x4.pb] [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string fixture = argv[1];
  const std::string real = argc > 2 ? argv[2] : "";
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  // A smooth picture with some detail, as photographs have.
  cv::Mat input(400, 600, CV_8UC3);
  input.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) {
    p = cv::Vec3b(static_cast<unsigned char>(at[1] * 255 / 600), static_cast<unsigned char>(at[0] * 255 / 400),
                  static_cast<unsigned char>(((at[0] / 8 + at[1] / 8) % 2) * 200));
  });
  const double output_mp = 600.0 * 4 * 400 * 4 / 1e6;

  cv::Mat out;
  const double cubic =
      median_seconds(repetitions, [&] { cv::resize(input, out, {}, kScale, kScale, cv::INTER_CUBIC); }) / output_mp;
  std::printf("reference  OpenCV INTER_CUBIC x4: %.4f s per output MP\n", cubic);

  Upscaler with_fixture;
  with_fixture.load(fixture);
  with_fixture.enlarge(input);  // first run allocates the network's buffers
  const double small = median_seconds(repetitions, [&] { out = with_fixture.enlarge(input); }) / output_mp;
  std::printf("test graph (conv + depth-to-space): %.4f s per output MP = %.1f x the reference\n", small,
              small / cubic);

  if (!real.empty() && std::filesystem::exists(real)) {
    Upscaler edsr;
    edsr.load(real);
    const double full = median_seconds(std::min(repetitions, 2), [&] { out = edsr.enlarge(input); }) / output_mp;
    std::printf("EDSR_x4.pb: %.4f s per output MP = %.1f x the reference\n", full, full / cubic);
  } else {
    std::printf("EDSR_x4.pb: not measured (give its path as BEXLO_EDSR_MODEL)\n");
  }
  return 0;
}
