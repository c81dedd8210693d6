// worker-inpaint as the stack runs it: a real executable on a real Redis
// queue, the LaMa-shaped fixture fetched from a local server into the
// torch cache at start, or no network at all (the classic method, or the
// refusal when that is turned off).
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/image.h"
#include "testkit/http_file_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

class InpaintWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir torch{"bexlo-torch"};
  testkit::HttpFileServer server;

  void SetUp() override {
    // A 24 x 16 grey photograph with a black square at (8, 4), and its mask.
    image::Pixels photo{24, 16, 3, std::vector<std::uint8_t>(24 * 16 * 3, 100)};
    image::Pixels mask{24, 16, 1, std::vector<std::uint8_t>(24 * 16, 0)};
    for (int y = 4; y < 8; ++y)
      for (int x = 8; x < 12; ++x) {
        mask.data[y * 24 + x] = 255;
        for (int c = 0; c < 3; ++c) photo.data[(y * 24 + x) * 3 + c] = 0;
      }
    image::save_png(image::from_pixels(photo), input("photo.png"));
    image::save_png(image::from_pixels(mask), input("mask.png"));
    testkit::write_file(input("junk.png"), "not an image");
  }
  std::unique_ptr<testkit::WorkerProcess> start(Env extra = {}) {
    extra.merge(Env{{"TORCH_HOME", torch.path().string()}, {"BEXLO_LAMA_URL", server.url("/big-lama.pt")}});
    return start_worker("worker-inpaint", extra);
  }
  Json run(const std::string& image, const std::string& mask) {
    const auto id = sender.send("inpaint_task", Json::array(), Json{{"image_filename", image}, {"mask_filename", mask}},
                                "inpaint_q");
    auto done = testkit::wait_for_end(store, id, 90s);
    EXPECT_EQ(done.state, queue::TaskState::Success) << done.error;
    return done.result;
  }
  std::vector<std::uint8_t> pixel(const std::string& name, int x, int y) {
    const image::Pixels out = image::to_pixels(image::load(output(name)));
    const auto* at = &out.data[(static_cast<size_t>(y) * out.width + x) * out.channels];
    return {at, at + out.channels};
  }
};

TEST_F(InpaintWorker, FetchesTheNetworkAtStartErasesAndServesOnAfterBadInput) {
  const std::string fixture = testkit::read_file(std::getenv("BEXLO_LAMA_FIXTURE"));
  server.set("/big-lama.pt", testkit::HttpFileServer::Route::file(fixture));
  auto worker = start();

  const Json bad_image = run("junk.png", "mask.png");
  EXPECT_NE(bad_image.value("error", "").find("Cannot open image"), std::string::npos) << bad_image.dump();
  const Json no_mask = run("photo.png", "absent.png");
  EXPECT_EQ(no_mask, (Json{{"error", "Input file not found: absent.png"}}));
  const Json done = run("photo.png", "mask.png");
  EXPECT_EQ(done, (Json{{"download_url", "/outputs/erased_photo.png"}}));
  // The fixture inverts the painted pixels: black becomes white there, grey 100 stays outside.
  EXPECT_EQ(pixel("erased_photo.png", 9, 5), (std::vector<std::uint8_t>{255, 255, 255}));
  EXPECT_EQ(pixel("erased_photo.png", 6, 5), (std::vector<std::uint8_t>{155, 155, 155}));  // widened by 3
  EXPECT_EQ(pixel("erased_photo.png", 20, 14), (std::vector<std::uint8_t>{100, 100, 100}));

  EXPECT_EQ(testkit::read_file(torch / "hub" / "checkpoints" / "big-lama.pt"), fixture);
  EXPECT_EQ(server.gets("/big-lama.pt"), 1);
  const std::string log = worker->log();
  EXPECT_NE(log.find("LaMa inpainting model loaded."), std::string::npos) << log;
  EXPECT_NE(log.find("Inpainting error: "), std::string::npos) << log;
  EXPECT_TRUE(worker->running());
}

TEST_F(InpaintWorker, WithoutTheNetworkTheClassicMethodErasesUnlessTurnedOff) {
  auto worker = start();  // the server has no model: the load fails and is logged
  const Json classic = run("photo.png", "mask.png");
  EXPECT_EQ(classic, (Json{{"download_url", "/outputs/erased_photo.png"}, {"engine", "classic"}}));
  const auto filled = pixel("erased_photo.png", 9, 5);
  for (const auto value : filled) EXPECT_NEAR(value, 100, 2);
  EXPECT_NE(worker->log().find("Failed to load the LaMa inpainting model: "), std::string::npos) << worker->log();
  worker.reset();
  fs::remove(output("erased_photo.png"));

  auto strict = start({{"BEXLO_INPAINT_CLASSIC", "0"}});
  EXPECT_EQ(run("photo.png", "mask.png"), (Json{{"error", "Inpainting model is not available."}}));
  EXPECT_FALSE(fs::exists(output("erased_photo.png")));
  EXPECT_TRUE(strict->running());
}

}  // namespace
