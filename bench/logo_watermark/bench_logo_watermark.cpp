// One logo_watermark.process task run in this process, as the worker runs
// it, so that time and peak memory can be measured from outside.
// Usage: bench_logo_watermark <inputs> <outputs> <main> <logo> <cx%> <cy%> <width%> <degrees>
#include <cstdio>
#include <exception>
#include <string>

#include "tools/logo_watermark/watermarker.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s inputs outputs main logo cx%% cy%% width%% degrees\n", argv[0]);
    return 2;
  }
  using namespace bexlo::tools::logo_watermark;
  try {
    WatermarkRequest request{
        argv[3], argv[4], {std::stod(argv[5]), std::stod(argv[6]), std::stod(argv[7]), std::stod(argv[8])}, false};
    const bexlo::Json record = LogoWatermarker(argv[1], argv[2]).process(request);
    std::printf("%s\n", record.dump().c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
