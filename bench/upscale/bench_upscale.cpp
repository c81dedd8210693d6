// Seconds per output megapixel of the fourfold enlargement of a 600 x 400
// picture: OpenCV's bicubic resize as the reference, the generated test
// graph through the super-resolution path, and the real EDSR_x4.pb when a
// path to it is given. Usage: bench_upscale FIXTURE.pb [EDSR_x4.pb] [repetitions]
//
// With --memory: the peak resident memory of one upscaling task of a
// 512 x 512 picture, each in a fresh child process, in interleaved rounds
// (medians): the task as the worker runs it (the network tile by tile), the
// network given the whole picture (as before), the model loaded alone, and
// the `vips resize` program enlarging the same picture four times.
// Usage: bench_upscale --memory MODEL.pb [rounds]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "image/image.h"
#include "tools/upscale/upscale.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `work` `repetitions` times and returns the middle time. `repetitions` must be at least 1,
// because an empty list has no middle element to index; main clamps its value for that reason.
double median_seconds(int repetitions, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // With 5 runs index 2 is the true middle; with an even count the upper of the two middle values
  // is taken, so 2 runs give the slower one.
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Peak resident memory of a child running `work` (or exec'ing `argv`), in MB.
double child_peak_mb(const std::function<void()>& work, const std::vector<std::string>& argv = {}) {
  // A fresh process per measurement is needed because peak resident memory never goes down: a
  // second measurement in the same process would still show the first one's peak.
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!argv.empty()) {
      std::vector<char*> args;
      // execvp wants mutable char pointers and a null pointer after the last. The strings stay
      // owned by `argv`, which lives until the exec replaces the process.
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when the exec fails, for example because the program is not on PATH; the
      // nonzero status makes the parent throw.
      _exit(127);
    }
    try {
      work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      _exit(1);
    }
    // _exit rather than exit: the child holds a copy of the parent's stdio buffers, and flushing
    // them here would print the 512 results again from each child of the 1024 pass when stdout is
    // not a terminal.
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where getrusage would mix all the children. A child
  // killed by a signal, as when memory runs out, fails WIFEXITED and so counts as a failure too.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("a measured child failed");
  // Linux gives ru_maxrss in kilobytes.
  return usage.ru_maxrss / 1024.0;
}

// Takes a copy, so sorting leaves the caller's samples in round order. Needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void memory_at(const std::string& model, int side, int rounds);

int memory_bench(const std::string& model, int rounds) {
  for (int side : {512, 1024}) memory_at(model, side, rounds);
  return 0;
}

// Measures one picture size: writes the input once, runs six children per round on it, and prints
// medians. Each child builds its own Upscaler, so the parent never holds a model that a fork would
// pass on to the other measurements.
void memory_at(const std::string& model, int side, int rounds) {
  using namespace bexlo::tools::upscale;
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bexlo-bench-upscale-" + std::to_string(getpid()));
  fs::create_directories(dir / "outputs");
  cv::Mat picture(side, side, CV_8UC3);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::GaussianBlur(picture, picture, cv::Size(5, 5), 0);  // a photograph's detail, not pure noise
  cv::imwrite((dir / "in.png").string(), picture);

  std::vector<double> tiled, whole, loaded, vips, reading, one_tile;
  for (int round = 0; round < rounds; ++round) {
    tiled.push_back(child_peak_mb([&] {
      Upscaler upscaler;
      upscaler.load(model);
      upscaler.upscale_file("in.png", dir, dir / "outputs");
    }));
    // Decoding and PNG encoding are included so that this differs from the task mainly in how the
    // network is fed.
    whole.push_back(child_peak_mb([&] {
      Upscaler upscaler;
      upscaler.load(model);
      const cv::Mat out = upscaler.enlarge_whole(cv::imread((dir / "in.png").string(), cv::IMREAD_COLOR));
      std::vector<unsigned char> png;
      cv::imencode(".png", out, png);
    }));
    // The baseline that the report subtracts from the two figures above.
    loaded.push_back(child_peak_mb([&] {
      Upscaler upscaler;
      upscaler.load(model);
    }));
    reading.push_back(child_peak_mb([&] {
      Upscaler upscaler;
      upscaler.load(model);
      bexlo::image::require_complete(dir / "in.png");
      const cv::Mat in = cv::imread((dir / "in.png").string(), cv::IMREAD_COLOR);
      if (in.empty()) throw std::runtime_error("cannot read the picture");
    }));
    // The crop must lie inside the picture, so `side` may not be less than kTile + 2 *
    // kTileMargin. clone() gives the tile its own continuous pixels instead of a view into the
    // full picture.
    one_tile.push_back(child_peak_mb([&] {
      Upscaler upscaler;
      upscaler.load(model);
      const cv::Mat in = cv::imread((dir / "in.png").string(), cv::IMREAD_COLOR);
      upscaler.enlarge_whole(in(cv::Rect(0, 0, kTile + 2 * kTileMargin, kTile + 2 * kTileMargin)).clone());
    }));
    vips.push_back(
        child_peak_mb({}, {"vips", "resize", (dir / "in.png").string(), (dir / "vips.png").string(), "4"}));
  }
  fs::remove_all(dir);
  // Fourfold in both directions is 16 times the pixels: side 512 gives 12 MB, side 1024 gives 48
  // MB.
  const double output_mb = 16.0 * side * side * 3 / (1024 * 1024);
  std::printf("peak resident memory of x4 of %d x %d (output %.1f MB as 8-bit RGB), %d rounds:\n", side, side,
              output_mb, rounds);
  std::printf("  vips resize x4 (reference):    %6.1f MB\n", median(vips));
  std::printf("  task, network tile by tile:     %6.1f MB = %.2f x vips; above the loaded model %.1f MB = %.2f x the output\n",
              median(tiled), median(tiled) / median(vips), median(tiled) - median(loaded),
              (median(tiled) - median(loaded)) / output_mb);
  std::printf("  network on the whole picture:   %6.1f MB = %.2f x vips; above the loaded model %.1f MB = %.2f x the output\n",
              median(whole), median(whole) / median(vips), median(whole) - median(loaded),
              (median(whole) - median(loaded)) / output_mb);
  std::printf("  model loaded, nothing run:      %6.1f MB\n", median(loaded));
  std::printf("  model loaded, input checked and read: %6.1f MB\n", median(reading));
  std::printf("  model loaded, one tile with its margin through the network: %6.1f MB\n", median(one_tile));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bexlo::tools::upscale;
  // atoi gives 0 for text that is no number; max lifts that to 1, as the medians need a sample.
  if (argc >= 3 && std::string(argv[1]) == "--memory")
    return memory_bench(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIXTURE.pb [EDSR_x4.pb] [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string fixture = argv[1];
  const std::string real = argc > 2 ? argv[2] : "";
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  // A smooth picture with some detail, as photographs have.
  cv::Mat input(400, 600, CV_8UC3);
  // Two gradients plus a checkerboard of 8-pixel squares: row 8, column 0 gives 200 in the third
  // channel, row 8, column 8 gives 0. Each value depends only on the position, as forEach may run
  // in parallel.
  input.forEach<cv::Vec3b>([](cv::Vec3b& p, const int* at) {
    p = cv::Vec3b(static_cast<unsigned char>(at[1] * 255 / 600), static_cast<unsigned char>(at[0] * 255 / 400),
                  static_cast<unsigned char>(((at[0] / 8 + at[1] / 8) % 2) * 200));
  });
  // 2400 x 1600 is 3.84 megapixels; this holds only while kScale is 4.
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
  const double small_whole = median_seconds(repetitions, [&] { out = with_fixture.enlarge_whole(input); }) / output_mp;
  std::printf("test graph on the whole picture at once: %.4f s per output MP (tiles take %.2f x that)\n", small_whole,
              small / small_whole);

  if (!real.empty() && std::filesystem::exists(real)) {
    Upscaler edsr;
    edsr.load(real);
    // At most two runs, so the figure is the slower of them.
    const double full = median_seconds(std::min(repetitions, 2), [&] { out = edsr.enlarge(input); }) / output_mp;
    std::printf("EDSR_x4.pb: %.4f s per output MP = %.1f x the reference\n", full, full / cubic);
    const cv::Mat whole = edsr.enlarge_whole(input);
    // `out` still holds the tiled result of the last timed run. total() counts pixels, not channel
    // values, hence the further division by 3.
    std::printf("EDSR_x4.pb tiles against the whole picture at once: largest difference %.0f levels, mean %.3f\n",
                cv::norm(out, whole, cv::NORM_INF), cv::norm(out, whole, cv::NORM_L1) / whole.total() / 3);
  } else {
    std::printf("EDSR_x4.pb: not measured (give its path as BEXLO_EDSR_MODEL)\n");
  }
  return 0;
}
