// worker-image-edit and worker-webp as the stack runs them: real executables
// taking tasks from a real Redis, writing into a shared-data folder, and
// serving on after bad inputs.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/image.h"
#include "image/image_fixtures.h"
#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"
#include "testkit/worker_test.h"
#include "tools/doc_fixtures.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class ImageWorkers : public testkit::WorkerTest {
 protected:
  std::unique_ptr<testkit::WorkerProcess> start(const std::string& worker) { return start_worker(worker); }
};

TEST_F(ImageWorkers, ImageEditServesItsThreeTasksAndSurvivesBadInput) {
  const std::string profile = testkit::srgb_profile();
  image::save_png(image::with_icc_profile(testkit::solid(1000, 500, {30, 60, 90, 0}), profile), input("a.png"));
  testkit::write_file(input("junk.png"), "no pixels here");
  auto worker = start("worker-image-edit");

  const auto junk =
      sender.send("image_edit.convert_format", Json::array({"junk.png", "to_jpg"}), Json::object(), "image_edit_q");
  const auto wrong =
      sender.send("image_edit.convert_format", Json::array({"a.png", "sideways"}), Json::object(), "image_edit_q");
  const auto pdf = sender.send("image_edit.image_to_pdf", Json::array({"a.png"}), Json::object(), "image_edit_q");
  const auto jpg =
      sender.send("image_edit.convert_format", Json::array({"a.png", "to_jpg"}), Json::object(), "image_edit_q");
  const auto crop = sender.send("image_edit.crop_and_resize", Json::array(),
                                {{"filename", "a.png"},
                                 {"crop_x", 900.5},
                                 {"crop_y", 0},
                                 {"crop_width", 200},
                                 {"crop_height", 100.9},
                                 {"target_width", 50},
                                 {"target_height", 25}},
                                "image_edit_q");
  const auto missing =
      sender.send("image_edit.image_to_pdf", Json::array({"gone.png"}), Json::object(), "image_edit_q");

  auto failed = testkit::wait_for_end(store, junk);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_TRUE(failed.error.starts_with("Cannot open image ")) << failed.error;
  auto refused = testkit::wait_for_end(store, wrong);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "Invalid conversion direction");
  auto made_pdf = testkit::wait_for_end(store, pdf);
  ASSERT_EQ(made_pdf.state, queue::TaskState::Success) << made_pdf.error;
  EXPECT_EQ(made_pdf.result, (Json{{"output_file", "a.pdf"},
                                   {"download_url", "/outputs/a.pdf"},
                                   {"status", "Converted to PDF successfully"}}));
  const auto pages = testkit::pdf_page_sizes(output("a.pdf"));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_NEAR(pages[0].width, 720, 0.01);
  EXPECT_NEAR(pages[0].height, 360, 0.01);
  auto made_jpg = testkit::wait_for_end(store, jpg);
  ASSERT_EQ(made_jpg.state, queue::TaskState::Success) << made_jpg.error;
  EXPECT_EQ(made_jpg.result, (Json{{"output_file", "a_converted.jpg"}, {"status", "Format converted successfully"}}));
  auto made_crop = testkit::wait_for_end(store, crop);
  ASSERT_EQ(made_crop.state, queue::TaskState::Success) << made_crop.error;
  EXPECT_EQ(made_crop.result, (Json{{"output_file", "a_resized.jpg"}, {"status", "Cropped and resized successfully"}}));
  image::Image cropped = image::load(output("a_resized.jpg"));
  EXPECT_EQ(cropped.width(), 50);
  EXPECT_EQ(cropped.height(), 25);
  EXPECT_EQ(cropped.icc_profile(), profile);
  // The transparent image and the part past its right edge both come out white.
  EXPECT_GT(testkit::pixel(cropped, 45, 10)[0], 250);
  auto gone = testkit::wait_for_end(store, missing);
  EXPECT_EQ(gone.state, queue::TaskState::Failure);
  EXPECT_EQ(gone.error, "Input file not found: gone.png");

  EXPECT_EQ(outputs(), (std::vector<std::string>{"a.pdf", "a_converted.jpg", "a_resized.jpg"}));
  EXPECT_TRUE(worker->running());
}

TEST_F(ImageWorkers, WebpConvertsAndReportsFailuresWithItsPrefix) {
  testkit::solid(30, 30, {200, 0, 0, 0})
      .vips()
      .webpsave(input("pic.webp").c_str(), vips::VImage::option()->set("lossless", true));
  auto worker = start("worker-webp");
  const auto gif = sender.send("webp_convert.process", Json::array(),
                               {{"filename", "pic.webp"}, {"target_format", "gif"}}, "webp_q");
  const auto jpg = sender.send("webp_convert.process", Json::array(),
                               {{"filename", "pic.webp"}, {"target_format", "jpg"}}, "webp_q");
  auto refused = testkit::wait_for_end(store, gif);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "WebP conversion failed: Unsupported target format");
  auto done = testkit::wait_for_end(store, jpg);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result, (Json{{"output_file", "pic.jpeg"}, {"status", "SUCCESS"}}));
  EXPECT_GT(testkit::pixel(image::load(output("pic.jpeg")), 15, 15)[1], 250) << "transparent became white";
  EXPECT_EQ(outputs(), std::vector<std::string>{"pic.jpeg"});
  EXPECT_TRUE(worker->running());
}

}  // namespace
