// The smallest worker: one task that answers with its argument.
#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "bench-echo-worker";
  def.queue = "bench_q";
  def.tasks.push_back(
      {"bench.echo", {{"value", std::nullopt}}, [](worker::TaskCall& call) { return Json{{"echo", call.value("value")}}; }});
  return worker::run(def);
}
