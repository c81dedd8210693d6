#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/settings.h"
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
  // Starts an output the way the tools do, beside its final name, and then
  // takes its time: the test kills the worker meanwhile.
  def.tasks.push_back({"test.write_part", {{"filename", std::nullopt}, {"seconds", Json(60)}}, [](worker::TaskCall& call) {
                         std::filesystem::create_directories(settings::outputs_dir());
                         const auto stem = std::filesystem::path(call.text("filename")).stem().string();
                         produce_file_atomically(settings::outputs_dir() / (stem + "_compressed.pdf"),
                                                 [&](const std::filesystem::path& part) {
                                                   std::ofstream(part) << "half";
                                                   call.progress("writing");
                                                   std::this_thread::sleep_for(
                                                       std::chrono::duration<double>(call.number("seconds")));
                                                 });
                         return Json{{"status", "written"}};
                       }});
  def.tasks.push_back({"test.allocate", {{"megabytes", std::nullopt}}, [](worker::TaskCall& call) {
                         std::vector<char> block(static_cast<std::size_t>(call.whole("megabytes")) << 20, 'x');
                         return Json{{"allocated", block.size() >> 20}};
                       }});
  def.tasks.push_back({"test.error_record", {}, [](worker::TaskCall&) { return Json{{"error", "bad input"}}; }});
  // Declares that its failures are answered inside its record.
  def.tasks.push_back({"test.answer_failure",
                       {{"message", std::nullopt}, {"count", 1}},
                       [](worker::TaskCall& call) -> Json {
                         if (call.whole("count") > 0) throw std::runtime_error(call.text("message"));
                         return Json{{"status", "no failure"}};
                       },
                       /*failures_in_result=*/true});
  return worker::run(def);
}
