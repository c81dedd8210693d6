// Caption latency of BLIP at the published base model's width (vision 768 x
// 12 layers at 384 x 384, text 768 x 12 layers, random weights made here)
// against the bare forward pass of the same network in the same run: the
// vision transformer plus one decoder pass over the prompt. The ratio is what
// greedy decoding of up to 50 tokens with the key/value cache adds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "ml/blip.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long long peak_rss_mb() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long long kb = -1;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb < 0 ? -1 : kb / 1024;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  using bexlo::ml::BlipCaptioner;
  const bexlo::ml::BlipShape shape;  // the published base model's
  auto start = std::chrono::steady_clock::now();
  auto model = BlipCaptioner::random(shape, 7);
  std::printf("random weights of the published shapes made in %.1f s\n", seconds_since(start));

  // A 1600 x 1200 photograph-sized picture of noise through the processor.
  std::mt19937 random(3);
  bexlo::ml::RgbImage picture{1600, 1200, std::vector<std::uint8_t>(1600u * 1200u * 3u)};
  for (auto& byte : picture.data) byte = static_cast<std::uint8_t>(random() & 0xff);
  // The prompt "A detailed picture of" in the published vocabulary: [DEC] a detailed picture of.
  const std::vector<std::int64_t> prompt{30522, 1037, 6851, 3861, 1997};

  std::vector<double> processor, forward, caption;
  std::size_t new_tokens = 0;
  for (int i = 0; i < repetitions + 1; ++i) {  // the first round warms up
    start = std::chrono::steady_clock::now();
    const std::vector<float> pixels = model->pixel_values(model->resize(picture));
    const double processed = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto bare = model->generate(pixels, prompt, 1);
    const double once = seconds_since(start);
    start = std::chrono::steady_clock::now();
    const auto full = model->generate(pixels, prompt, bexlo::ml::kBlipMaxNewTokens);
    const double whole = seconds_since(start);
    new_tokens = full.ids.size() - prompt.size();
    if (bare.ids.size() != prompt.size() + 1) return 1;
    if (i == 0) continue;
    processor.push_back(processed);
    forward.push_back(once);
    caption.push_back(whole);
  }
  const double f = median(forward), c = median(caption), p = median(processor);
  std::printf("processor (1600 x 1200 to 384 x 384): %.3f s\n", p);
  std::printf("bare forward (vision + one decoder pass): %.3f s\n", f);
  std::printf("caption (%zu new tokens, greedy, key/value cache): %.3f s\n", new_tokens, c);
  std::printf("caption / bare forward: %.2f x; per new token after the first: %.1f ms\n", c / f,
              new_tokens > 1 ? (c - f) / static_cast<double>(new_tokens - 1) * 1000.0 : 0.0);
  std::printf("peak resident memory: %lld MB (weights in anonymous memory here; the worker maps them from the file)\n",
              peak_rss_mb());
  return 0;
}
