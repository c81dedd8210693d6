// Times the image editing worker's code path against the `vips` program on
// the same generated 24-megapixel photograph, in the same run, and prints
// medians and ratios (ours / reference; below 1 means we are better):
//   crop and resize (a 5000 x 3500 box to 2000 x 1400, Lanczos, JPEG at
//   quality 100 and 4:4:4), JPEG to PNG, and PNG to JPEG.
// Both sides run as fresh processes with the same libvips thread count, so
// wall time and peak resident memory (the kernel's maximum RSS of the
// child) are measured the same way. The `vips` program does one operation a
// call, so its crop and resize is two calls through a .v file in the same
// folder, and both times are added up; the peak is the larger of the two.
// Our writers flush each output to disk (fsync) before renaming it into
// place, so the reference's output is flushed too (`sync FILE`, timed with
// it); the time without that flush is printed beside it.
//
// Usage: bench_image_convert [repetitions]
//        bench_image_convert --ours crop|to_png|to_jpg <inputs> <name> <outputs>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/settings.h"
#include "image/image.h"
#include "tools/image_edit/image_edit.h"

namespace fs = std::filesystem;
using namespace bexlo;

namespace {

struct Run {
  double ms = 0;
  double peak_mib = 0;
  double unflushed_ms = 0;  // the reference without its final flush
};

Run run_child(const std::vector<std::string>& argv, const std::string& threads) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setenv("VIPS_CONCURRENCY", threads.c_str(), 1);
    setenv("BEXLO_CPU_THREADS", threads.c_str(), 1);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv.front() + " " + (argv.size() > 1 ? argv[1] : "") + " failed");
  }
  Run run;
  run.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// The steps, then `sync` of `output`.
Run run_steps(const std::vector<std::vector<std::string>>& steps, const std::string& output,
              const std::string& threads) {
  Run total;
  for (const auto& step : steps) {
    const Run one = run_child(step, threads);
    total.ms += one.ms;
    total.peak_mib = std::max(total.peak_mib, one.peak_mib);
  }
  total.unflushed_ms = total.ms;
  total.ms += run_child({"sync", output}, threads).ms;
  return total;
}

Run median(int repetitions, const std::function<Run()>& once) {
  once();  // warm-up: page cache and the program's first start
  std::vector<Run> runs;
  for (int i = 0; i < repetitions; ++i) runs.push_back(once());
  std::vector<double> times, peaks, unflushed;
  for (const auto& r : runs) {
    times.push_back(r.ms);
    peaks.push_back(r.peak_mib);
    unflushed.push_back(r.unflushed_ms);
  }
  for (auto* values : {&times, &peaks, &unflushed}) std::sort(values->begin(), values->end());
  const std::size_t middle = runs.size() / 2;
  return {times[middle], peaks[middle], unflushed[middle]};
}

void row(const std::string& what, const Run& ours, const Run& reference) {
  std::printf(
      "%-24s time ours %7.1f ms  vips+sync %7.1f ms  ratio %.3f  (vips alone %7.1f ms, ratio %.3f)   "
      "peak ours %6.1f MiB  vips %6.1f MiB  ratio %.3f\n",
      what.c_str(), ours.ms, reference.ms, ours.ms / reference.ms, reference.unflushed_ms,
      ours.ms / reference.unflushed_ms, ours.peak_mib, reference.peak_mib, ours.peak_mib / reference.peak_mib);
}

// A 6000 x 4000 picture with smooth gradients and grain, as a photograph
// has, saved as a camera would (JPEG, quality 92), and as PNG.
void make_photograph(const fs::path& jpeg, const fs::path& png) {
  image::initialize();
  const int width = 6000, height = 4000;
  vips::VImage xy = vips::VImage::xyz(width, height);
  vips::VImage x = xy.extract_band(0);
  vips::VImage y = xy.extract_band(1);
  vips::VImage r = (x * (200.0 / width)) + 30;
  vips::VImage g = (y * (180.0 / height)) + 40;
  vips::VImage b = ((x + y) * (120.0 / (width + height))) + 90;
  vips::VImage grain = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("sigma", 12.0));
  vips::VImage photo = (r.bandjoin(g).bandjoin(b) + grain - 128).cast(VIPS_FORMAT_UCHAR);
  photo = photo.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  photo.jpegsave(jpeg.c_str(), vips::VImage::option()->set("Q", 92));
  vips::VImage::new_from_file(jpeg.c_str()).pngsave(png.c_str());
}

int run_ours(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::string op = argv[2];
  const tools::image_edit::Folders folders{argv[3], argv[5]};
  const std::string name = argv[4];
  Json result;
  if (op == "crop") {
    result = tools::image_edit::crop_and_resize(name, {300, 200, 5000, 3500}, 2000, 1400, folders);
  } else if (op == "to_png" || op == "to_jpg") {
    result = tools::image_edit::convert_format(name, op, folders);
  } else {
    return 2;
  }
  return result.contains("output_file") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--ours") return run_ours(argc, argv);
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::string threads = std::to_string(settings::cpu_threads());
    char pattern[] = "/tmp/bexlo-bench-image-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = pattern;
    const fs::path inputs = dir / "inputs", outputs = dir / "outputs", reference = dir / "reference";
    fs::create_directories(inputs);
    fs::create_directories(reference);
    make_photograph(inputs / "photo.jpg", inputs / "photo.png");
    std::printf("24-megapixel photograph: 6000 x 4000, JPEG %.1f MiB, PNG %.1f MiB; libvips threads %s; %d runs each\n",
                static_cast<double>(fs::file_size(inputs / "photo.jpg")) / (1 << 20),
                static_cast<double>(fs::file_size(inputs / "photo.png")) / (1 << 20), threads.c_str(), repetitions);

    auto ours = [&](const char* op, const char* name) {
      return median(repetitions, [&] {
        return run_child({self, "--ours", op, inputs.string(), name, outputs.string()}, threads);
      });
    };
    auto theirs = [&](const std::vector<std::vector<std::string>>& steps, const fs::path& output) {
      return median(repetitions, [&] { return run_steps(steps, output.string(), threads); });
    };
    const std::string jpg = (inputs / "photo.jpg").string(), png = (inputs / "photo.png").string();
    const std::string box = (reference / "box.v").string();
    row("crop and resize (JPEG)", ours("crop", "photo.jpg"),
        theirs({{"vips", "crop", jpg + "[access=sequential]", box, "300", "200", "5000", "3500"},
                {"vips", "resize", box, (reference / "resized.jpg").string() + "[Q=100,subsample-mode=off]", "0.4",
                 "--vscale", "0.4", "--kernel", "lanczos3", "--gap", "0"}},
               reference / "resized.jpg"));
    row("JPEG to PNG", ours("to_png", "photo.jpg"),
        theirs({{"vips", "copy", jpg + "[access=sequential]",
                 (reference / "converted.png").string() + "[compression=6,interlace=false]"}},
               reference / "converted.png"));
    row("PNG to JPEG", ours("to_jpg", "photo.png"),
        theirs({{"vips", "copy", png + "[access=sequential]",
                 (reference / "converted.jpg").string() + "[Q=100,subsample-mode=off]"}},
               reference / "converted.jpg"));
    fs::remove_all(dir);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_image_convert: %s\n", e.what());
    return 1;
  }
}
