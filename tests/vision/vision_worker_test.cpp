// worker-vision through a real Redis queue: the fixture model fetched from a
// local hub on the first task and kept, a Turkish caption through the second
// translation service when the first is unreachable, and failures that fail
// the task while the worker goes on serving.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/json.h"
#include "fixture_image.h"
#include "image/image.h"
#include "ml/blip.h"
#include "testkit/http_file_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::HttpFileServer;

const fs::path kFixture = BLIP_FIXTURE;

class VisionWorker : public testkit::WorkerTest {
 protected:
  HttpFileServer hub;
  HttpFileServer mymemory;
  testkit::TempDir hf_home{"bexlo-hf"};

  std::string route(const std::string& file) const {
    return std::string("/") + ml::kBlipRepo + "/resolve/main/" + file;
  }

  queue::TaskStatus analyze(const Json& args) {
    const auto id = sender.send("vision.analyze_image", args, Json::object(), "vision_q");
    return testkit::wait_for_end(store, id, 60s);
  }
};

TEST_F(VisionWorker, CaptionsThroughTheQueueAndFailsBadInputWithoutStopping) {
  for (const std::string& file : ml::kBlipFiles) {
    hub.set(route(file), HttpFileServer::Route::file(testkit::read_file(kFixture / "plain" / file)));
  }
  const Json expected = Json::parse(testkit::read_file(BLIP_EXPECTED));
  const std::string english = expected.at("image32").at("english").get<std::string>();
  mymemory.set("/get?q=" + vision_test::url_escape(english) + "&langpair=en-US%7Ctr-TR",
               HttpFileServer::Route::file(R"({"responseData":{"translatedText":"Bir resim."},"responseStatus":200})"));

  image::load(kFixture / "image32.ppm").vips().pngsave(input("photo.png").c_str());
  testkit::write_file(input("words.jpg"), "no pixels here");
  auto worker = start_worker("worker-vision",
                             {{"HF_ENDPOINT", hub.base_url()},
                              {"HF_HOME", hf_home.path().string()},
                              {"BEXLO_GOOGLE_TRANSLATE_URL",
                               "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/translate_a/single"},
                              {"BEXLO_MYMEMORY_URL", mymemory.url("/get")},
                              {"BEXLO_CPU_THREADS", "2"}});

  auto status = analyze(Json::array({"photo.png", "English"}));
  ASSERT_EQ(status.state, queue::TaskState::Success) << status.error;
  EXPECT_EQ(status.result, (Json{{"status", "Image analyzed successfully"}, {"full_text", english}}));

  status = analyze(Json::array({"photo.png"}));  // Turkish unless told otherwise
  ASSERT_EQ(status.state, queue::TaskState::Success) << status.error;
  EXPECT_EQ(status.result.at("full_text"), "Bir resim.");

  status = analyze(Json::array({"words.jpg", "English"}));
  EXPECT_EQ(status.state, queue::TaskState::Failure);
  EXPECT_NE(status.error.find("not an image"), std::string::npos) << status.error;

  status = analyze(Json::array({"gone.png", "English"}));
  EXPECT_EQ(status.state, queue::TaskState::Failure);
  EXPECT_EQ(status.error, "Input file not found: gone.png");

  status = analyze(Json::array({"photo.png", "German"}));
  ASSERT_EQ(status.state, queue::TaskState::Success) << status.error;
  EXPECT_EQ(status.result.at("full_text"), english);
  for (const std::string& file : ml::kBlipFiles) EXPECT_EQ(hub.gets(route(file)), 1) << file << " fetched once";
  EXPECT_TRUE(outputs().empty()) << "the tool writes no file";
}

TEST_F(VisionWorker, WithoutNetworkATurkishRequestGetsTheEnglishSentence) {
  for (const std::string& file : ml::kBlipFiles) {
    hub.set(route(file), HttpFileServer::Route::file(testkit::read_file(kFixture / "plain" / file)));
  }
  image::load(kFixture / "image32.ppm").vips().pngsave(input("photo.png").c_str());
  const auto closed = [] { return "http://127.0.0.1:" + std::to_string(testkit::free_port()); };
  // No language model in this hub cache either.
  auto worker = start_worker("worker-vision", {{"HF_ENDPOINT", hub.base_url()},
                                               {"HF_HOME", hf_home.path().string()},
                                               {"BEXLO_GOOGLE_TRANSLATE_URL", closed() + "/translate_a/single"},
                                               {"BEXLO_MYMEMORY_URL", closed() + "/get"},
                                               {"BEXLO_CPU_THREADS", "1"}});
  const auto status = analyze(Json::array({"photo.png", "Turkish"}));
  ASSERT_EQ(status.state, queue::TaskState::Success) << status.error;
  const Json expected = Json::parse(testkit::read_file(BLIP_EXPECTED));
  EXPECT_EQ(status.result.at("full_text"), expected.at("image32").at("english"));
}

}  // namespace
}  // namespace bexlo
