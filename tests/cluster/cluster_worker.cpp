// A worker for one CPU-bound task, for the tests and the benchmark that run
// workers on several hosts: `cluster.spin` mixes a number for `rounds`
// rounds and writes the outcome to outputs/<task id>.txt.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "worker/frame.h"

namespace {

std::uint64_t spin(std::uint64_t seed, long long rounds) {
  std::uint64_t x = seed;
  for (long long i = 0; i < rounds; ++i) {  // splitmix64
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    x ^= z ^ (z >> 31);
  }
  return x;
}

}  // namespace

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "bexlo-cluster-worker";
  def.queue = "cluster_q";
  def.tasks.push_back(
      {"cluster.spin", {{"seed", std::nullopt}, {"rounds", std::nullopt}}, [](worker::TaskCall& call) {
         const std::uint64_t value = spin(static_cast<std::uint64_t>(call.whole("seed")), call.whole("rounds"));
         const auto outputs = settings::outputs_dir();
         std::filesystem::create_directories(outputs);
         const std::string name = call.task_id() + ".txt";
         // A task run twice (its worker presumed dead) may be written by two
         // hosts at once: each writes a part of its own before the rename.
         const auto part = outputs / (name + "." + std::to_string(::getpid()) + ".part");
         std::ofstream(part) << value << "\n";
         std::filesystem::rename(part, outputs / name);
         return Json{{"output", name}, {"value", std::to_string(value)}};
       }});
  return worker::run(def);
}
