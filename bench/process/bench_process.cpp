// The process runner's limits, as ratios against references measured in the
// same run: capturing a noisy program's output (only the tail is kept)
// against discarding it, the memory that capture costs against the output's
// size, and starting programs under a memory limit (fork and exec) against
// posix_spawn.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/process.h"

using namespace bexlo;
using Clock = std::chrono::steady_clock;

namespace {

// Times a whole run on a steady clock, from launch until process::run returns. A command that
// fails ends the benchmark with exit code 1, so no failed run can enter a median.
double seconds_of(const process::Command& command) {
  const auto start = Clock::now();
  const process::Result result = process::run(command);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", command.argv.back().c_str(), result.error.c_str());
    std::exit(1);
  }
  return took;
}

// Takes its argument by value so that sorting leaves the caller's vector alone. With an even count
// it returns the upper of the two middle values: four times give index 2, the third smallest. The
// vector must not be empty, which main ensures by running at least one repetition.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// On Linux ru_maxrss is in KiB and is a high-water mark that does not fall when memory is freed.
// RUSAGE_SELF leaves the child programs' own memory out.
long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long long megabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 512;

  // The shift turns MiB into bytes: 512 << 20 is 536870912. tr replaces the zero bytes with one
  // long line of letters, and the last words go to stderr, so the combined capture has both
  // streams to handle.
  const std::string noisy =
      "head -c " + std::to_string(megabytes << 20) + " /dev/zero | tr '\\0' w; echo; echo the last words >&2";
  process::Command captured;
  captured.argv = {"sh", "-c", noisy};
  captured.output = process::Output::Combined;
  process::Command discarded = captured;
  discarded.output = process::Output::Discard;

  const long before = peak_kib();
  std::vector<double> capture_times, discard_times;
  // The two variants alternate, so a drift in the machine's load touches both alike.
  for (int i = 0; i < repetitions; ++i) {
    capture_times.push_back(seconds_of(captured));
    discard_times.push_back(seconds_of(discarded));
  }
  // A difference of two peaks, so it shows only what the rounds needed beyond the highest level
  // reached before them.
  const long growth = peak_kib() - before;
  const double capture = median(capture_times);
  const double discard = median(discard_times);
  std::printf("noisy program, %lld MiB of output, median of %d:\n", megabytes, repetitions);
  std::printf("  captured (tail kept) %.3f s, discarded %.3f s: ratio %.2f x\n", capture, discard, capture / discard);
  std::printf("  peak memory growth %.1f MiB for %lld MiB of output: ratio %.4f\n", growth / 1024.0, megabytes,
              (growth / 1024.0) / static_cast<double>(megabytes));

  process::Command plain;
  plain.argv = {"true"};
  plain.output = process::Output::Discard;
  process::Command limited = plain;
  limited.memory_limit = std::uint64_t{1} << 30;
  const int starts = 200;
  std::vector<double> plain_times, limited_times;
  for (int i = 0; i < repetitions; ++i) {
    double p = 0, l = 0;
    // One start is too short to time well, so each round averages 200 of each kind, interleaved,
    // and the median is taken over these averages.
    for (int k = 0; k < starts; ++k) {
      p += seconds_of(plain);
      l += seconds_of(limited);
    }
    plain_times.push_back(p / starts);
    limited_times.push_back(l / starts);
  }
  const double p = median(plain_times);
  const double l = median(limited_times);
  std::printf("starting `true`, median over %d rounds of %d:\n", repetitions, starts);
  std::printf("  under a memory limit (fork) %.3f ms, posix_spawn %.3f ms: ratio %.2f x\n", l * 1e3, p * 1e3, l / p);
  return 0;
}
