// worker-blur as the stack runs it: a real executable on a real Redis queue,
// its detectors fetched from a local server at start, videos made by FFmpeg.
#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/json.h"
#include "core/process.h"
#include "testkit/http_file_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

std::string run_ok(const std::vector<std::string>& argv) {
  process::Command command;
  command.argv = argv;
  command.output = process::Output::Stdout;
  command.time_limit = 120s;
  const process::Result result = process::run(command);
  EXPECT_TRUE(result.ok()) << argv[0] << ": " << result.error;
  return result.output;
}

// A test clip: moving colour bars, with a tone when `audio`.
void make_clip(const fs::path& file, const std::string& size, int rate, double seconds, bool audio) {
  std::vector<std::string> argv = {
      "ffmpeg",
      "-nostdin",
      "-y",
      "-v",
      "error",
      "-f",
      "lavfi",
      "-i",
      "testsrc=size=" + size + ":rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds)};
  if (audio) argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)});
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (audio) argv.insert(argv.end(), {"-c:a", "aac"});
  argv.push_back(file.string());
  run_ok(argv);
}

struct Streams {
  std::string video_codec;
  std::string frame_rate;
  long long frames = 0;
  std::string audio_codec;  // empty without audio
};

Streams probe(const fs::path& file) {
  const Json facts =
      Json::parse(run_ok({"ffprobe", "-v", "error", "-count_frames", "-show_streams", "-of", "json", file.string()}));
  Streams streams;
  for (const auto& stream : facts.at("streams")) {
    if (stream.value("codec_type", "") == "video") {
      streams.video_codec = stream.value("codec_name", "");
      streams.frame_rate = stream.value("r_frame_rate", "");
      streams.frames = std::stoll(stream.value("nb_read_frames", "0"));
    } else if (stream.value("codec_type", "") == "audio") {
      streams.audio_codec = stream.value("codec_name", "");
    }
  }
  return streams;
}

long long peak_rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

// The record of a finished blur with every detector loaded but `missing`.
Json blurred(const std::string& name, const std::vector<std::string>& missing = {}) {
  Json ran = Json::array();
  for (const char* detector : {"pose", "face_cascade", "vehicles", "plate_cascade"})
    if (std::find(missing.begin(), missing.end(), detector) == missing.end()) ran.push_back(detector);
  Json record{{"download_url", "/outputs/blurred_" + name}, {"detectors", ran}, {"missing_detectors", missing}};
  if (missing.empty()) return record;
  // What was not done is said in words, with the models to fetch.
  const std::map<std::string, std::pair<std::string, std::string>> what = {
      {"pose", {"faces of people", "yolov8n-pose"}},
      {"face_cascade", {"close-up faces", ""}},
      {"vehicles", {"vehicles and so their plates", "yolov8n"}},
      {"plate_cascade", {"licence plates", ""}}};
  std::string list;
  Json models = Json::array();
  for (const auto& detector : missing) {
    list += (list.empty() ? "" : ", ") + what.at(detector).first;
    if (!what.at(detector).second.empty()) models.push_back(what.at(detector).second);
  }
  record["notice"] = "Not blurred, since their detectors did not load: " + list + ". The other detectors ran.";
  if (!models.empty()) record["missing_models"] = models;
  return record;
}

class BlurWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir models{"bexlo-models"};
  testkit::HttpFileServer server;

  void serve_models(const std::string& pose_body) {
    server.set("/pose.onnx", testkit::HttpFileServer::Route::file(pose_body));
    server.set("/detect.onnx", testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_YOLO_DETECT_FIXTURE)));
  }
  std::unique_ptr<testkit::WorkerProcess> start() {
    return start_worker("worker-blur", {{"BEXLO_TOOL_MODELS", models.path().string()},
                                        {"BEXLO_YOLO_POSE_URL", server.url("/pose.onnx")},
                                        {"BEXLO_YOLO_DETECT_URL", server.url("/detect.onnx")}});
  }
  Json blur(const std::string& name, std::chrono::seconds limit = 60s) {
    const auto id = sender.send("blur_task", Json::array({input(name).string()}), Json::object(), "blur_q");
    const auto status = testkit::wait_for_end(store, id, limit);
    EXPECT_EQ(status.state, queue::TaskState::Success) << status.error;
    return status.result;
  }
};

TEST_F(BlurWorker, FetchesDetectorsThenBlursImagesAndAnswersBadInputInTheRecord) {
  serve_models(testkit::read_file(BEXLO_YOLO_POSE_FIXTURE));
  cv::Mat photo(720, 1280, CV_8UC3, cv::Scalar(40, 90, 200));
  for (int x = 0; x < photo.cols; x += 6) cv::line(photo, {x, 0}, {x, photo.rows}, cv::Scalar(250, 250, 250), 2);
  ASSERT_TRUE(cv::imwrite(input("a1.PNG").string(), photo));
  testkit::write_file(input("a2.jpg"), "not a picture");
  testkit::write_file(input("a3.webp"), "RIFF");
  auto worker = start();

  EXPECT_EQ(blur("a1.PNG"), blurred("a1.PNG"));
  EXPECT_EQ(blur("a2.jpg"), (Json{{"error", "Invalid image file"}}));
  EXPECT_EQ(blur("a3.webp"), (Json{{"error", "Unsupported file format."}}));
  const Json outside = blur("../secret.png");
  EXPECT_TRUE(outside.contains("error")) << outside.dump();

  const cv::Mat out = cv::imread(output("blurred_a1.PNG").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(out.size(), photo.size());
  // The fixture puts a face at (600, 200) and (610, 200): blurred there, nowhere near it.
  EXPECT_NE(out.at<cv::Vec3b>(192, 603), photo.at<cv::Vec3b>(192, 603));
  EXPECT_EQ(out.at<cv::Vec3b>(500, 303), photo.at<cv::Vec3b>(500, 303));
  EXPECT_TRUE(fs::exists(models / "yolov8n-pose.onnx"));
  EXPECT_TRUE(fs::exists(models / "yolov8n.onnx"));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"blurred_a1.PNG"}));
}

TEST_F(BlurWorker, AModelThatFailsToLoadSkipsOnlyItsStage) {
  serve_models("this is no ONNX graph");
  cv::Mat photo(720, 1280, CV_8UC3, cv::Scalar(40, 90, 200));
  for (int x = 0; x < photo.cols; x += 6) cv::line(photo, {x, 0}, {x, photo.rows}, cv::Scalar(250, 250, 250), 2);
  ASSERT_TRUE(cv::imwrite(input("b1.png").string(), photo));
  auto worker = start();
  // the record says which detector was missing: its faces were not searched for
  EXPECT_EQ(blur("b1.png"), blurred("b1.png", {"pose"}));
  const std::string log = worker->log();
  EXPECT_NE(log.find("Error loading YOLO pose model: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Error loading YOLO obj model"), std::string::npos) << log;
  const cv::Mat out = cv::imread(output("blurred_b1.png").string());
  EXPECT_EQ(out.at<cv::Vec3b>(192, 603), photo.at<cv::Vec3b>(192, 603)) << "no pose stage, no face blur";
}

TEST_F(BlurWorker, VideosKeepFramesRateAndAudioAndMemoryStaysFlat) {
  serve_models(testkit::read_file(BEXLO_YOLO_POSE_FIXTURE));
  make_clip(input("v1.mp4"), "320x240", 25, 1.2, true);
  make_clip(input("v2.MOV"), "176x144", 15, 1.0, false);
  make_clip(input("v3.avi"), "320x240", 25, 8.0, false);
  auto worker = start();

  struct Case {
    const char* name;
    bool audio;
  };
  long long short_peak = 0;
  for (const Case& c : {Case{"v1.mp4", true}, Case{"v2.MOV", false}}) {
    EXPECT_EQ(blur(c.name), blurred(c.name));
    const Streams before = probe(input(c.name));
    const Streams after = probe(output("blurred_" + std::string(c.name)));
    EXPECT_EQ(after.video_codec, "h264") << c.name;
    EXPECT_EQ(after.frames, before.frames) << c.name;
    EXPECT_EQ(after.frame_rate, before.frame_rate) << c.name;
    EXPECT_EQ(after.audio_codec, c.audio ? "aac" : "") << c.name;
    EXPECT_FALSE(fs::exists(output("temp-audio.m4a"))) << c.name;
    short_peak = std::max(short_peak, peak_rss_kb(worker->pid()));
  }

  // 200 frames of 320 x 240: 46 MB of raw frames, which a worker holding the
  // whole video would need on top of what one short clip took.
  EXPECT_EQ(blur("v3.avi", 120s), blurred("v3.avi"));
  EXPECT_EQ(probe(output("blurred_v3.avi")).frames, 200);
  EXPECT_TRUE(worker->wait_for_log("Blurring frame 200 of 200", 5s)) << "the last progress step";
  const long long long_peak = peak_rss_kb(worker->pid());
  ASSERT_GT(short_peak, 0);
  EXPECT_LT(long_peak - short_peak, 20 * 1024) << "peak RSS " << short_peak << " kB, then " << long_peak << " kB";
  EXPECT_EQ(outputs(), (std::vector<std::string>{"blurred_v1.mp4", "blurred_v2.MOV", "blurred_v3.avi"}));
}

// A source whose timestamps leave a gap (one frame dropped from a 25 fps
// clip): every decoded frame is blurred and written once, so the output has
// as many frames as the source and runs as long, within one frame.
TEST_F(BlurWorker, AVideoKeepsItsFrameCountAndDurationWhereItsTimestampsLeaveAGap) {
  serve_models(testkit::read_file(BEXLO_YOLO_POSE_FIXTURE));
  run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=1.2", "-vf",
          "select=not(eq(n\\,10))", "-fps_mode", "vfr", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", input("gap.mp4").string()});
  const auto seconds = [](const fs::path& file) {
    return std::stod(run_ok({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                             file.string()}));
  };
  ASSERT_EQ(probe(input("gap.mp4")).frames, 29);
  auto worker = start();
  EXPECT_EQ(blur("gap.mp4"), blurred("gap.mp4"));
  const Streams after = probe(output("blurred_gap.mp4"));
  EXPECT_EQ(after.frames, 29);
  EXPECT_EQ(after.frame_rate, "25/1");
  EXPECT_NEAR(seconds(output("blurred_gap.mp4")), seconds(input("gap.mp4")), 0.041);
}

}  // namespace
