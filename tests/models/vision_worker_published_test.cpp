// worker-vision through a real Redis with the published large captioner
// (BEXLO_VISION_MODEL) from the hub cache the other published-model tests
// fill: real photographs described in English, and a Turkish request with
// neither translation service reachable nor a local language model cached
// answered with the English sentence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_test.h"
#include "tools/vision/vision.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kRepo = "Salesforce/blip-image-captioning-large";
const fs::path kPhotoDir = "/usr/share/doc/opencv-doc/examples/data";

class PublishedVisionWorker : public testkit::WorkerTest {
 protected:
  static void SetUpTestSuite() { tools::vision::fetch_model(kRepo, {}); }

  Json analyze(const std::string& name, const std::string& language) {
    const auto id = sender.send("vision.analyze_image", Json::array({name, language}), Json::object(), "vision_q");
    // the first task maps 1.9 GB of weights; a loaded two-core machine is slow
    const auto status = testkit::wait_for_end(store, id, 1200s);
    EXPECT_EQ(status.state, queue::TaskState::Success) << status.error;
    return status.result;
  }
};

TEST_F(PublishedVisionWorker, DescribesRealPhotographs) {
  const auto closed = [] { return "http://127.0.0.1:" + std::to_string(testkit::free_port()); };
  auto worker = start_worker("worker-vision", {{"HF_HOME", settings::hf_home().string()},
                                               {"HF_HUB_OFFLINE", "1"},
                                               {"BEXLO_VISION_MODEL", kRepo},
                                               {"BEXLO_GOOGLE_TRANSLATE_URL", closed() + "/translate_a/single"},
                                               {"BEXLO_MYMEMORY_URL", closed() + "/get"},
                                               {"BEXLO_CPU_THREADS", "4"}});
  struct Case {
    const char* photo;
    const char* mentions;  // what a person sees first in the photograph
  };
  std::string butterfly;
  for (const Case& c : {Case{"butterfly.jpg", "butterfly"}, Case{"messi5.jpg", "soccer"},
                        Case{"squirrel_cls.jpg", "squirrel"}}) {
    fs::copy_file(kPhotoDir / c.photo, input(c.photo));
    const Json record = analyze(c.photo, "English");
    ASSERT_EQ(record.value("status", ""), "Image analyzed successfully") << record.dump();
    const std::string text = record.value("full_text", "");
    std::cout << "[ caption ] " << c.photo << ": " << text << "\n";
    EXPECT_THAT(text, testing::HasSubstr(c.mentions)) << c.photo;
    EXPECT_TRUE(text.ends_with(".")) << text;
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("detailed picture"))) << "the prompt is removed";
    if (std::string(c.photo) == "butterfly.jpg") butterfly = text;
  }
  // Turkish asked, no service answers and no local model is in this cache:
  // the English sentence stands
  EXPECT_EQ(analyze("butterfly.jpg", "Turkish").value("full_text", ""), butterfly);
  EXPECT_TRUE(worker->running());
}

}  // namespace
}  // namespace bexlo
