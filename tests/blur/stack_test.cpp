// The blurring route through the real `bexlo` stack: upload, the native
// runtime starts worker-blur, which fetches its detectors into the data
// folder; the result records and the downloads of an image and a video.
#include <gtest/gtest.h>
#include <signal.h>

#include <opencv2/imgcodecs.hpp>

#include "core/process.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(BlurStack, ImageAndVideoThroughTheRoute) {
  testkit::HttpFileServer models;
  models.set("/pose.onnx", testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_YOLO_POSE_FIXTURE)));
  models.set("/detect.onnx", testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_YOLO_DETECT_FIXTURE)));
  BexloCommand bexlo;
  bexlo.env["BEXLO_YOLO_POSE_URL"] = models.url("/pose.onnx");
  bexlo.env["BEXLO_YOLO_DETECT_URL"] = models.url("/detect.onnx");
  ASSERT_TRUE(cv::imwrite((bexlo.dir() / "street.png").string(), cv::Mat(360, 640, CV_8UC3, cv::Scalar(9, 99, 199))));
  process::Command clip;
  clip.argv = {"ffmpeg",
               "-nostdin",
               "-y",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=160x120:rate=10:duration=1",
               "-f",
               "lavfi",
               "-i",
               "sine=duration=1",
               "-c:v",
               "libx264",
               "-preset",
               "ultrafast",
               "-pix_fmt",
               "yuv420p",
               "-c:a",
               "aac",
               (bexlo.dir() / "clip.mp4").string()};
  ASSERT_TRUE(process::run(clip).ok());
  testkit::write_file(bexlo.dir() / "photo.webp", "RIFF....WEBP");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name, const std::string& type) {
    net::MultipartBody form;
    form.file_from_path("file", name, type, bexlo.dir() / name);
    return client.run("/tasks/blur", form);
  };

  const Json refused = submit("photo.webp", "image/webp");
  ASSERT_EQ(refused.value("status", ""), "SUCCESS") << refused.dump();
  EXPECT_EQ(refused.at("result"), (Json{{"error", "Unsupported file format."}}));

  const Json image = submit("street.png", "image/png");
  ASSERT_EQ(image.value("status", ""), "SUCCESS") << image.dump();
  const std::string image_url = image.at("result").at("download_url");
  EXPECT_TRUE(image_url.starts_with("/outputs/blurred_") && image_url.ends_with(".png")) << image_url;
  ASSERT_TRUE(client.fetch(image_url + "?download=true", bexlo.dir() / "blurred.png"));
  EXPECT_EQ(cv::imread((bexlo.dir() / "blurred.png").string()).size(), cv::Size(640, 360));

  const Json video = submit("clip.mp4", "video/mp4");
  ASSERT_EQ(video.value("status", ""), "SUCCESS") << video.dump();
  const std::string video_url = video.at("result").at("download_url");
  EXPECT_TRUE(video_url.starts_with("/outputs/blurred_") && video_url.ends_with(".mp4")) << video_url;
  ASSERT_TRUE(client.fetch(video_url + "?download=true", bexlo.dir() / "blurred.mp4"));
  process::Command probe;
  probe.argv = {"ffprobe",           "-v",  "error",   "-show_entries",
                "stream=codec_name", "-of", "csv=p=0", (bexlo.dir() / "blurred.mp4").string()};
  probe.output = process::Output::Stdout;
  EXPECT_EQ(process::run(probe).output, "h264\naac\n");
  EXPECT_TRUE(std::filesystem::exists(bexlo.data_dir() / "models" / "tools" / "yolov8n-pose.onnx"));
  EXPECT_EQ(models.gets("/pose.onnx"), 1);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
