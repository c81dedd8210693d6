// worker-video-compress as the stack runs it: a real executable on a real
// Redis queue, clips made by ffmpeg as the test runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "clips.h"
#include "queue/task_queue.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using bexlo::testing::video::Clip;
using bexlo::testing::video::make_clip;
using bexlo::testing::video::stream_value;

class VideoWorker : public testkit::WorkerTest {
 protected:
  std::string compress(const std::string& name) {
    return sender.send("video_compress.process", Json::array({name}), Json::object(), "video_compress_q");
  }
  std::string concat(const std::string& main, const std::string& outro) {
    return sender.send("video.concat", Json::array(), Json{{"main_filename", main}, {"outro_filename", outro}},
                       "video_compress_q");
  }
  // Every problem is a record with `error`, never a failed task.
  Json result_of(const std::string& task) {
    const auto status = testkit::wait_for_end(store, task, 60s);
    EXPECT_EQ(status.state, queue::TaskState::Success) << status.error;
    return status.result;
  }
  std::vector<std::string> inputs_now() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared / "inputs")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(VideoWorker, CompressesAndJoinsAndServesOnAfterBadInput) {
  ASSERT_TRUE(make_clip(input("talk.mp4"), Clip().width(320).height(240).seconds(0.5)));
  ASSERT_TRUE(make_clip(input("concat_main_1_talk.mp4"), Clip().seconds(0.4)));
  ASSERT_TRUE(make_clip(input("concat_outro_2_logo.mp4"), Clip().seconds(0.3).sample_rate(48000)));
  testkit::write_file(input("notes.mp4"), "not a video");
  testkit::write_file(input("empty.mp4"), "");
  auto worker = start_worker("worker-video-compress");

  const auto junk = compress("notes.mp4");
  const auto empty_join = concat("empty.mp4", "concat_outro_2_logo.mp4");
  const auto squeezed = compress("talk.mp4");
  const auto joined = concat("concat_main_1_talk.mp4", "concat_outro_2_logo.mp4");
  const auto missing = concat("concat_main_1_talk.mp4", "gone.mp4");

  EXPECT_EQ(result_of(junk), (Json{{"error", "No video stream found in the input file."}}));
  EXPECT_EQ(result_of(empty_join), (Json{{"error", "The main video could not be read or has no video stream."}}));
  const Json compressed = result_of(squeezed);
  EXPECT_EQ(compressed.value("download_url", ""), "/outputs/talk_compressed.mp4") << compressed.dump();
  for (const char* figure : {"original_mb", "compressed_mb", "reduction_percent"})
    EXPECT_TRUE(compressed.contains(figure) && compressed.at(figure).is_number()) << compressed.dump();
  EXPECT_EQ(result_of(joined), (Json{{"download_url", "/outputs/concat_main_1_talk_with_outro.mp4"},
                                     {"output_file", "concat_main_1_talk_with_outro.mp4"},
                                     {"status", "Re-encoded concat successful"}}));
  EXPECT_EQ(result_of(missing), (Json{{"error", "Input files not found."}}));

  EXPECT_EQ(outputs(), (std::vector<std::string>{"concat_main_1_talk_with_outro.mp4", "talk_compressed.mp4"}));
  EXPECT_EQ(stream_value(output("talk_compressed.mp4"), "v:0", "codec_name"), "h264");
  EXPECT_EQ(inputs_now(), (std::vector<std::string>{"concat_main_1_talk.mp4", "concat_outro_2_logo.mp4", "empty.mp4",
                                                    "notes.mp4", "talk.mp4"}));
  const std::string log = worker->log();
  EXPECT_NE(log.find("Phase 1 failed or skipped. Attempting Phase 2 (Re-encode Outro)..."), std::string::npos) << log;
  EXPECT_TRUE(worker->running());
}

}  // namespace
