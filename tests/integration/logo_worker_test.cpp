// worker-logo-watermark as the stack runs it: the real executable taking
// tasks from a real Redis, failing bad ones clearly and serving on.
#include <gtest/gtest.h>

#include "image/image.h"
#include "image/image_fixtures.h"
#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

Json watermark_kwargs(const std::string& main, const std::string& logo, double width_percent) {
  // As the submission route sends them, its defaults filled in.
  return Json{{"main_img_filename", main}, {"logo_img_filename", logo},           {"center_x_percent", 50.0},
              {"center_y_percent", 50.0},  {"logo_width_percent", width_percent}, {"rotation_degree", 0.0},
              {"remove_white_bg", false}};
}

TEST(LogoWorker, WatermarksThroughTheQueueAndServesOnAfterBadInput) {
  testkit::RedisServer redis;
  testkit::TempDir shared{"bexlo-shared"};
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  const fs::path inputs = shared / "inputs";
  fs::create_directories(inputs);
  image::save_jpeg(testkit::solid(1000, 800, {0, 0, 255}), inputs / "a1_main.jpg");
  image::save_png(testkit::solid(500, 250, {255, 0, 0}), inputs / "a1_logo.png");
  testkit::write_file(inputs / "b2_main.jpg", "a letter, not a photograph\n");

  testkit::WorkerProcess worker(testkit::worker_executable("worker-logo-watermark"),
                                {{"TASK_BROKER_URL", redis.url()},
                                 {"TASK_RESULT_URL", redis.url()},
                                 {"BEXLO_SHARED_DATA", shared.path().string()}},
                                shared / "worker.log");
  const std::string queue = "logo_watermark_q";
  const auto zero =
      sender.send("logo_watermark.process", Json::array(), watermark_kwargs("a1_main.jpg", "a1_logo.png", 0.0), queue);
  const auto junk =
      sender.send("logo_watermark.process", Json::array(), watermark_kwargs("b2_main.jpg", "a1_logo.png", 20.0), queue);
  const auto good =
      sender.send("logo_watermark.process", Json::array(), watermark_kwargs("a1_main.jpg", "a1_logo.png", 20.0), queue);

  const auto too_small = testkit::wait_for_end(store, zero);
  EXPECT_EQ(too_small.state, queue::TaskState::Failure);
  EXPECT_EQ(too_small.error, "The logo width comes out at 0 pixels; choose a larger logo width.");
  const auto unreadable = testkit::wait_for_end(store, junk);
  EXPECT_EQ(unreadable.state, queue::TaskState::Failure);
  EXPECT_NE(unreadable.error.find("Cannot open image"), std::string::npos) << unreadable.error;
  const auto done = testkit::wait_for_end(store, good);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result.dump(),
            R"({"status":"SUCCESS","output_file":"a1_main_watermarked.jpg","preview_file":"a1_main_preview.jpg"})");

  std::vector<std::string> outputs;
  for (const auto& entry : fs::directory_iterator(shared / "outputs")) outputs.push_back(entry.path().filename());
  std::sort(outputs.begin(), outputs.end());
  EXPECT_EQ(outputs, (std::vector<std::string>{"a1_main_preview.jpg", "a1_main_watermarked.jpg"}));
  const image::Image out = image::load(shared / "outputs" / "a1_main_watermarked.jpg");
  EXPECT_EQ(out.mode(), image::Mode::rgb);
  const std::vector<double> middle = testkit::pixel(out, 500, 400);
  EXPECT_GT(middle[0], 250);
  EXPECT_LT(middle[2], 5);

  EXPECT_TRUE(worker.wait_for_log("Error in LogoWatermarker: The logo width comes out at 0 pixels", 5s))
      << worker.log();
  EXPECT_TRUE(worker.wait_for_log("Error in LogoWatermarker: Cannot open image", 5s)) << worker.log();
  EXPECT_TRUE(worker.running());
}

}  // namespace
