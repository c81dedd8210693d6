#include <chrono>
#include <stdexcept>
#include <thread>

#include "worker/frame.h"

int main() {
  using namespace bexlo;
  worker::WorkerDef def;
  def.name = "bexlo-test-worker";
  def.queue = "test_q";
  def.tasks.push_back({"test.echo", {{"value", std::nullopt}}, [](worker::TaskCall& call) {
                         return Json{{"echo", call.value("value")}};
                       }});
  def.tasks.push_back({"test.sleep", {{"seconds", std::nullopt}}, [](worker::TaskCall& call) {
                         call.progress("sleeping");
                         std::this_thread::sleep_for(std::chrono::duration<double>(call.number("seconds")));
                         return Json{{"status", "slept"}};
                       }});
  def.tasks.push_back({"test.fail", {{"message", std::nullopt}, {"api_key", Json()}}, [](worker::TaskCall& call) -> Json {
                         try {
                           throw std::runtime_error("inner cause");
                         } catch (...) {
                           std::throw_with_nested(std::runtime_error(call.text("message")));
                         }
                       }});
  def.tasks.push_back({"test.error_record", {}, [](worker::TaskCall&) { return Json{{"error", "bad input"}}; }});
  return worker::run(def);
}
