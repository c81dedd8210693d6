// Object removal of a 4000 x 3000 photograph, step by step: opening (decode
// upright, mask binarised and widened), shrinking to the network's 1536 x
// 1152, the network (the generated LaMa-shaped module, or the real
// big-lama.pt when its path is given), enlarging back, and composition with
// the JPEG write; each as a share of the whole and against a plain libvips
// load and save of the same photograph in the same run. The classic method's
// whole erase is timed too.
// Usage: bench_inpaint FIXTURE.pt [big-lama.pt] [repetitions]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"
#include "tools/inpaint/inpaint.h"
#include "tools/inpaint/lama.h"

namespace {

namespace fs = std::filesystem;
using namespace bexlo;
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

// The network's own time left out: the proposal is the picture it was given.
class Unchanged : public tools::inpaint::Network {
 public:
  image::Pixels fill(const image::Pixels& rgb, const image::Pixels&) override { return rgb; }
};

// libvips alone doing what the tool does around the network: the photograph
// opened upright, the mask binarised and widened, both shrunk to the
// network's size (Lanczos, nearest), the "proposal" enlarged back (libvips'
// own resize), the composite through the mask, JPEG at quality 100 and 4:4:4.
void libvips_erase(const fs::path& photo, const fs::path& mask, const fs::path& out) {
  using vips::VImage;
  VImage source = VImage::new_from_file(photo.c_str()).autorot();
  VImage painted =
      (VImage::new_from_file(mask.c_str()).colourspace(VIPS_INTERPRETATION_B_W) > 0).rank(7, 1, 6).rank(1, 7, 6);
  const double scale = 1536.0 / std::max(source.width(), source.height());
  VImage small = source.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
  VImage small_mask = painted.resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_NEAREST));
  (void)small_mask.avg();  // the network would read it
  VImage proposal = small.copy_memory();
  VImage back = proposal.resize(static_cast<double>(source.width()) / proposal.width(),
                                VImage::option()->set("vscale", static_cast<double>(source.height()) / proposal.height()));
  back = back.embed(0, 0, source.width(), source.height(), VImage::option()->set("extend", VIPS_EXTEND_COPY));
  painted.ifthenelse(back, source).cast(VIPS_FORMAT_UCHAR).jpegsave(
      out.c_str(), VImage::option()->set("Q", 100)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
}

image::Image computed(const image::Image& lazy) { return image::Image(lazy.vips().copy_memory()); }

struct Split {
  double open = 0, shrink = 0, network = 0, enlarge = 0, compose_write = 0;
  double total() const { return open + shrink + network + enlarge + compose_write; }
};

Split time_steps(const fs::path& photo, const fs::path& mask, const fs::path& out, tools::inpaint::Network& network,
                 int repetitions) {
  using namespace tools::inpaint;
  Split split;
  Inputs inputs;
  split.open = median_seconds(repetitions, [&] { inputs = open_inputs(photo, mask); });
  const image::Size size = network_size(inputs.source.width(), inputs.source.height());
  image::Pixels small, small_mask, proposal;
  split.shrink = median_seconds(repetitions, [&] {
    small = image::to_pixels(image::resize_exact(inputs.source, size.width, size.height));
    small_mask = image::to_pixels(image::resize_nearest(inputs.mask, size.width, size.height));
  });
  network.fill(small, small_mask);  // a first run lets the runtime settle its buffers
  split.network = median_seconds(repetitions, [&] { proposal = network.fill(small, small_mask); });
  // The worker enlarges only the painted box's part of the answer: the
  // enlarge step is the whole network fill less its shrink and network.
  image::Image filled;
  const double fill = median_seconds(repetitions, [&] { filled = computed(fill_with_network(inputs, network)); });
  split.enlarge = std::max(0.0, fill - split.shrink - split.network);
  split.compose_write = median_seconds(repetitions, [&] { write_result(compose(inputs, filled), inputs.source, out); });
  return split;
}

void print_split(const char* name, const Split& s, double reference) {
  const double total = s.total();
  std::printf("%s: %.3f s = %.2f x the plain load and save\n", name, total, total / reference);
  std::printf("  open and mask     %5.1f %%\n", 100 * s.open / total);
  std::printf("  shrink (Lanczos)  %5.1f %%\n", 100 * s.shrink / total);
  std::printf("  network           %5.1f %%\n", 100 * s.network / total);
  std::printf("  enlarge (Lanczos, painted box only) %5.1f %%\n", 100 * s.enlarge / total);
  std::printf("  compose and write %5.1f %%\n", 100 * s.compose_write / total);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tools::inpaint;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FIXTURE.pt [big-lama.pt] [repetitions]\n", argv[0]);
    return 2;
  }
  const std::string fixture = argv[1];
  const std::string real = argc > 2 ? argv[2] : "";
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  image::initialize();

  const fs::path dir = fs::temp_directory_path() / ("bexlo-bench-inpaint-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A smooth photograph with fine detail, and an object painted over in its middle.
  image::Pixels photo{4000, 3000, 3, std::vector<std::uint8_t>(4000ull * 3000 * 3)};
  std::uint32_t state = 7;
  for (int y = 0; y < 3000; ++y)
    for (int x = 0; x < 4000; ++x) {
      state = state * 1664525u + 1013904223u;
      std::uint8_t* p = &photo.data[(static_cast<size_t>(y) * 4000 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 200 / 4000 + (state >> 28));
      p[1] = static_cast<std::uint8_t>(y * 200 / 3000 + (state >> 28));
      p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 120 + 40);
    }
  image::save_jpeg(image::from_pixels(photo), dir / "photo.jpg");
  image::Pixels mask{4000, 3000, 1, std::vector<std::uint8_t>(4000ull * 3000, 0)};
  for (int y = 1200; y < 1800; ++y)
    for (int x = 1700; x < 2300; ++x) mask.data[static_cast<size_t>(y) * 4000 + x] = 255;
  image::save_png(image::from_pixels(mask), dir / "mask.png");

  // Interleaved rounds: libvips doing the same open, resizes and composite,
  // and the whole task with the network's own time left out.
  {
    fs::create_directories(dir / "inputs");
    fs::copy_file(dir / "photo.jpg", dir / "inputs" / "photo.jpg", fs::copy_options::overwrite_existing);
    fs::copy_file(dir / "mask.png", dir / "inputs" / "mask.png", fs::copy_options::overwrite_existing);
    Unchanged unchanged;
    std::vector<double> t_vips, t_task;
    const int rounds = std::max(3, repetitions);
    for (int round = 0; round < rounds; ++round) {
      t_vips.push_back(median_seconds(1, [&] { libvips_erase(dir / "photo.jpg", dir / "mask.png", dir / "vips.jpg"); }));
      t_task.push_back(median_seconds(1, [&] {
        erase_file("photo.jpg", "mask.png", dir / "inputs", dir / "outputs", &unchanged);
      }));
    }
    std::sort(t_vips.begin(), t_vips.end());
    std::sort(t_task.begin(), t_task.end());
    const double vips_s = t_vips[t_vips.size() / 2], task_s = t_task[t_task.size() / 2];
    std::printf("libvips open, resize and composite: %.3f s (%.3f-%.3f), %d rounds\n", vips_s, t_vips.front(),
                t_vips.back(), rounds);
    std::printf("task without the network:           %.3f s (%.3f-%.3f) = %.2f x libvips\n", task_s,
                t_task.front(), t_task.back(), task_s / vips_s);
  }

  const double reference =
      median_seconds(repetitions, [&] { image::save_jpeg(image::load(dir / "photo.jpg"), dir / "plain.jpg"); });
  std::printf("reference  libvips load + save (JPEG, quality 100, 4:4:4): %.3f s\n", reference);

  LamaNetwork with_fixture(fixture);
  print_split("with the LaMa-shaped test module (nearly free: shares of the real network differ)",
              time_steps(dir / "photo.jpg", dir / "mask.png", dir / "out.jpg", with_fixture, repetitions), reference);

  const double classic = median_seconds(repetitions, [&] {
    const Inputs inputs = open_inputs(dir / "photo.jpg", dir / "mask.png");
    write_result(compose(inputs, fill_classic(inputs)), inputs.source, dir / "classic.jpg");
  });
  std::printf("classic (Telea) whole erase: %.3f s = %.2f x the plain load and save\n", classic, classic / reference);

  if (!real.empty() && fs::exists(real)) {
    LamaNetwork lama(real);
    print_split("with big-lama.pt",
                time_steps(dir / "photo.jpg", dir / "mask.png", dir / "out.jpg", lama, std::min(repetitions, 2)),
                reference);
  } else {
    std::printf("big-lama.pt: not measured (give its path as BEXLO_LAMA_MODEL)\n");
  }
  fs::remove_all(dir);
  return 0;
}
