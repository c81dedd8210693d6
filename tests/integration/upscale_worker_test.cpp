// worker-upscale as the stack runs it: a real executable on a real Redis
// queue, its model fetched from a local server at start.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "queue/task_queue.h"
#include "testkit/http_file_server.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class UpscaleWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir models{"bexlo-models"};
  testkit::HttpFileServer server;

  std::unique_ptr<testkit::WorkerProcess> start() {
    return start_worker("worker-upscale", {{"BEXLO_TOOL_MODELS", models.path().string()},
                                           {"BEXLO_EDSR_URL", server.url("/models/EDSR_x4.pb")}});
  }
  std::string send(const std::string& name) {
    return sender.send("upscale.process", Json::array({name}), Json::object(), "upscale_q");
  }
};

TEST_F(UpscaleWorker, FetchesTheModelAtStartThenUpscalesAndServesOnAfterBadInput) {
  server.set("/models/EDSR_x4.pb", testkit::HttpFileServer::Route::file(testkit::read_file(EDSR_FIXTURE)));
  cv::Mat wide(1000, 2400, CV_8UC3, cv::Scalar(10, 120, 250));
  ASSERT_TRUE(cv::imwrite(input("wide.jpg").string(), wide));
  testkit::write_file(input("junk.png"), "not an image");
  auto worker = start();

  const auto junk = send("junk.png");
  const auto photo = send("wide.jpg");
  auto refused = testkit::wait_for_end(store, junk, 60s);
  EXPECT_EQ(refused.state, queue::TaskState::Failure);
  EXPECT_EQ(refused.error, "Could not open or find the image: junk.png") << "named, without the server's path";
  auto done = testkit::wait_for_end(store, photo, 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result, (Json{{"status", "Image upscaled successfully"},
                               {"output_file", "wide_upscaled.png"},
                               {"download_url", "/outputs/wide_upscaled.png"}}));
  const cv::Mat out = cv::imread((shared / "outputs" / "wide_upscaled.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(out.size(), cv::Size(4800, 2000));

  const std::string log = worker->log();
  const auto downloading = log.find("Downloading EDSR_x4 model (38MB) for high-quality upscaling...");
  const auto complete = log.find("Download complete.");
  const auto loading = log.find("Loading OpenCV EDSR model...");
  const auto loaded = log.find("Model loaded.");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(downloading, complete) << log;
  EXPECT_LT(complete, loading) << log;
  EXPECT_LT(loading, loaded) << log;
  EXPECT_NE(log.find("Downloading EDSR_x4.pb: 100%"), std::string::npos) << log;
  EXPECT_EQ(testkit::read_file(models / "EDSR_x4.pb"), testkit::read_file(EDSR_FIXTURE));
  EXPECT_EQ(server.gets("/models/EDSR_x4.pb"), 1);
  EXPECT_TRUE(worker->running());
}

TEST_F(UpscaleWorker, WithoutAModelEachTaskFailsNamingTheFileAndTheAddress) {
  ASSERT_TRUE(cv::imwrite(input("small.png").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3))));
  auto worker = start();
  const auto task = send("small.png");
  auto failed = testkit::wait_for_end(store, task, 60s);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  // The file by its name: where the server keeps it is for the log.
  EXPECT_NE(failed.error.find("The upscaling model EDSR_x4.pb is not available"), std::string::npos) << failed.error;
  EXPECT_EQ(failed.error.find(models.path().string()), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find(server.url("/models/EDSR_x4.pb")), std::string::npos) << failed.error;
  EXPECT_FALSE(fs::exists(shared / "outputs" / "small_upscaled.png"));
  EXPECT_TRUE(worker->running());

  // Once the model can be had, the next task fetches it and succeeds.
  server.set("/models/EDSR_x4.pb", testkit::HttpFileServer::Route::file(testkit::read_file(EDSR_FIXTURE)));
  auto done = testkit::wait_for_end(store, send("small.png"), 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_TRUE(fs::exists(shared / "outputs" / "small_upscaled.png"));
}

}  // namespace
