// Both video routes through the real `bexlo` stack: upload, the native
// runtime starts worker-video-compress, the records and the downloads.
#include <gtest/gtest.h>
#include <signal.h>

#include "clips.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;
using testing::video::Clip;
using testing::video::duration_seconds;
using testing::video::make_clip;
using testing::video::stream_value;

TEST(VideoStack, CompressAndAddAnOutroThenDownload) {
  BexloCommand bexlo;
  const auto dir = bexlo.dir().path();
  ASSERT_TRUE(make_clip(dir / "meeting.mov",
                        Clip().width(320).height(240).seconds(0.5).video_codec("mjpeg").pix_fmt("yuvj420p")));
  ASSERT_TRUE(make_clip(dir / "outro.mp4", Clip().width(640).height(360).seconds(0.3).colour("white")));
  testkit::write_file(dir / "notes.mp4", "not a video");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient client(bexlo.port());

  auto compress = [&](const std::string& name) {
    net::MultipartBody form;
    form.file_from_path("file", name, "video/mp4", dir / name);
    return client.run("/tasks/video-compress", form);
  };
  const Json refused = compress("notes.mp4");
  ASSERT_EQ(refused.value("status", ""), "SUCCESS") << refused.dump();
  EXPECT_EQ(refused.at("result"), (Json{{"error", "No video stream found in the input file."}}));

  const Json compressed = compress("meeting.mov");
  ASSERT_EQ(compressed.value("status", ""), "SUCCESS") << compressed.dump();
  const Json& figures = compressed.at("result");
  const std::string name = figures.value("output_file", "");
  EXPECT_TRUE(name.size() == 36 + 15 && name.ends_with("_compressed.mp4")) << "the stored name's base: " << name;
  EXPECT_EQ(figures.value("download_url", ""), "/outputs/" + name);
  EXPECT_GT(figures.value("original_mb", 0.0), 0);
  ASSERT_TRUE(client.fetch(figures.value("download_url", "") + "?download=true", dir / "small.mp4"));
  EXPECT_EQ(stream_value(dir / "small.mp4", "v:0", "codec_name"), "h264");
  EXPECT_EQ(stream_value(dir / "small.mp4", "a:0", "codec_name"), "aac");

  net::MultipartBody pair;
  pair.file_from_path("file_main", "meeting.mov", "video/quicktime", dir / "meeting.mov");
  pair.file_from_path("file_outro", "outro.mp4", "video/mp4", dir / "outro.mp4");
  const Json joined = client.run("/tasks/video-concat", pair);
  ASSERT_EQ(joined.value("status", ""), "SUCCESS") << joined.dump();
  const Json& record = joined.at("result");
  EXPECT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const std::string joined_name = record.value("output_file", "");
  EXPECT_TRUE(joined_name.starts_with("concat_main_") && joined_name.ends_with("_meeting_with_outro.mp4"))
      << joined_name;
  ASSERT_TRUE(client.fetch(record.value("download_url", "") + "?download=true", dir / "joined.mp4"));
  // Motion JPEG cannot be the outro's codec: the main video is re-encoded too.
  EXPECT_EQ(stream_value(dir / "joined.mp4", "v:0", "codec_name"), "h264");
  EXPECT_EQ(testing::video::decode_errors(dir / "joined.mp4"), "");
  EXPECT_EQ(stream_value(dir / "joined.mp4", "v:0", "width"), "320");
  EXPECT_NEAR(duration_seconds(dir / "joined.mp4"), 0.8, 0.15);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
