// Background removal in worker-image-edit as the stack runs it: the real
// executable taking tasks from a real Redis, fetching its model from a
// loopback server on first use, and serving on after failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "image/image.h"
#include "image/image_fixtures.h"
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

class BackgroundWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir models{"bexlo-u2net"};
  testkit::HttpFileServer hub;

  std::unique_ptr<testkit::WorkerProcess> start(const std::string& model_url) {
    return start_worker("worker-image-edit",
                        {{"U2NET_HOME", (models / "u2net").string()}, {"BEXLO_U2NET_URL", model_url}},
                        shared / "worker.log");
  }
  std::string send(const std::string& name) {
    return sender.send("image_edit.remove_background", Json::array({name}), Json::object(), "image_edit_q");
  }
};

TEST_F(BackgroundWorker, FetchesTheModelOnceAndCutsOutJpegs) {
  hub.set("/u2net.onnx", testkit::HttpFileServer::Route::file(testkit::read_bytes(BEXLO_U2NET_FIXTURE)));
  image::save_jpeg(testkit::gradient(160, 120), input("id1_photo.jpg"));
  testkit::write_file(input("id2_notes.jpg"), "not a picture");
  auto worker = start(hub.url("/u2net.onnx"));

  const auto junk = send("id2_notes.jpg");
  const auto first = send("id1_photo.jpg");
  const auto second = send("id1_photo.jpg");
  const auto missing = send("id3_gone.jpg");

  auto failed = testkit::wait_for_end(store, junk);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_FALSE(failed.error.empty());
  for (const auto& id : {first, second}) {
    auto done = testkit::wait_for_end(store, id);
    ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
    EXPECT_EQ(done.result.dump(), R"({"output_file":"id1_photo_nobg.png","status":"Background removed successfully"})");
  }
  auto gone = testkit::wait_for_end(store, missing);
  EXPECT_EQ(gone.state, queue::TaskState::Failure);
  EXPECT_EQ(gone.error, "Input file not found: id3_gone.jpg");

  const image::Image out = image::load(shared / "outputs" / "id1_photo_nobg.png");
  EXPECT_EQ(out.mode(), image::Mode::rgba);
  EXPECT_EQ(out.width(), 160);
  EXPECT_EQ(out.height(), 120);
  EXPECT_EQ(outputs(), std::vector<std::string>{"id1_photo_nobg.png"});
  EXPECT_EQ(hub.gets("/u2net.onnx"), 1);  // kept after the first task
  EXPECT_EQ(testkit::read_bytes(models / "u2net" / "u2net.onnx"), testkit::read_bytes(BEXLO_U2NET_FIXTURE));
  EXPECT_TRUE(worker->wait_for_log("Downloading u2net.onnx", 5s)) << worker->log();
  EXPECT_TRUE(worker->running());
}

TEST_F(BackgroundWorker, UnreachableModelFailsTheTaskWithFileAndAddress) {
  image::save_jpeg(testkit::gradient(64, 48), input("p.jpg"));
  const std::string url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/u2net.onnx";
  auto worker = start(url);

  auto failed = testkit::wait_for_end(store, send("p.jpg"));
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_NE(failed.error.find("u2net.onnx"), std::string::npos) << failed.error;
  EXPECT_NE(failed.error.find(url), std::string::npos) << failed.error;
  EXPECT_TRUE(outputs().empty());
  EXPECT_TRUE(worker->running());
}

}  // namespace
