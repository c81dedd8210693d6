// Download progress as a worker shows it: throttled log lines and the task's
// PROGRESS step in the real result store.
#include "worker/download_progress.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "worker/frame.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;

// Sends the default logger's lines to a string for the test's life.
class CapturedLog {
 public:
  CapturedLog() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink));
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST(DownloadProgress, StepsNameTheFileWithAPercentOrTheAmount) {
  EXPECT_EQ(worker::download_step("EDSR_x4.pb", {0, 100}), "Downloading EDSR_x4.pb: 0%");
  EXPECT_EQ(worker::download_step("EDSR_x4.pb", {999, 1000}), "Downloading EDSR_x4.pb: 99%");
  EXPECT_EQ(worker::download_step("EDSR_x4.pb", {1000, 1000}), "Downloading EDSR_x4.pb: 100%");
  EXPECT_EQ(worker::download_step("m.gguf", {2500000, std::nullopt}), "Downloading m.gguf: 2.5 MB");
}

TEST(DownloadProgress, ThrottledLinesAndTheTasksProgressStep) {
  testkit::RedisServer redis;
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::TaskMessage message;
  message.id = "task-1";
  message.task = "demo.process";
  message.args = Json::array();
  message.kwargs = Json::object();
  worker::TaskCall call(message, {}, &store);

  CapturedLog log;
  auto report = worker::download_reporter("model.bin", &call, 1h);
  for (std::uint64_t received : {0, 10, 50, 90}) report({received, 100});
  EXPECT_EQ(log.text(), "Downloading model.bin: 0%\n");
  auto status = store.get("task-1");
  EXPECT_EQ(status.state, queue::TaskState::Progress);
  EXPECT_EQ(status.info, (Json{{"step", "Downloading model.bin: 0%"},
                               {"download", {{"file", "model.bin"}, {"done", 0}, {"total", 100}}}}));

  report({100, 100});  // the end is always shown
  EXPECT_EQ(log.text(), "Downloading model.bin: 0%\nDownloading model.bin: 100%\n");
  EXPECT_EQ(store.get("task-1").info, (Json{{"step", "Downloading model.bin: 100%"},
                                            {"download", {{"file", "model.bin"}, {"done", 100}, {"total", 100}}}}));

  // Without a pause every new step is shown, a repeated one is not.
  auto eager = worker::download_reporter("b", nullptr, 0ms);
  eager({1, 4});
  eager({1, 4});
  eager({2, 4});
  EXPECT_NE(log.text().find("Downloading b: 25%\nDownloading b: 50%\n"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace bexlo
