// One background removal, as the worker runs it, for bench/remove_background.sh
// to time: bench_remove_background <image> <outputs folder> <model folder>.
// The model folder must already hold u2net.onnx (nothing is fetched).
#include <iostream>

#include "background/remove_background.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: bench_remove_background <image> <outputs folder> <model folder>\n";
    return 2;
  }
  try {
    bexlo::background::RemoveOptions options;
    options.model = bexlo::background::ModelSource{argv[3], "http://127.0.0.1:9/unused"};
    std::cout << bexlo::background::remove_background(argv[1], argv[2], options).dump() << "\n";
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
