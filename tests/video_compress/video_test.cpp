#include "tools/video_compress/video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "clips.h"
#include "testkit/temp_dir.h"

namespace bexlo::tools::video {
namespace {

namespace fs = std::filesystem;
using testing::video::Clip;
using testing::video::decode_errors;
using testing::video::duration_seconds;
using testing::video::grey_frame;
using testing::video::make_clip;
using testing::video::stream_value;

TEST(VideoFigures, SizesInMiBAndTheReductionRoundedToTwoDecimals) {
  struct Case {
    std::uintmax_t original, compressed;
    double original_mb, compressed_mb, reduction;
  };
  const Case cases[] = {
      {10 * 1048576, 4 * 1048576, 10.0, 4.0, 60.0}, {0, 1000, 0.0, 0.0, 0.0},  // empty original: no reduction
      {1048576, 2 * 1048576, 1.0, 2.0, -100.0},                                // larger output: negative
      {1294336, 5243, 1.23, 0.01, 99.59},                                      // 1.2344 MiB, 0.005 MiB, 99.595...
      {3 * 1048576, 1048576, 3.0, 1.0, 66.67},                                 // 66.666...
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.original) + " -> " + std::to_string(c.compressed));
    const SizeFigures figures = size_figures(c.original, c.compressed);
    EXPECT_DOUBLE_EQ(figures.original_mb, c.original_mb);
    EXPECT_DOUBLE_EQ(figures.compressed_mb, c.compressed_mb);
    EXPECT_DOUBLE_EQ(figures.reduction_percent, c.reduction);
  }
  // As the record holds them.
  const SizeFigures part = size_figures(10 * 1048576, 4 * 1048576);
  EXPECT_EQ(Json(part.reduction_percent).dump(), "60.0");
}

TEST(VideoArguments, CompressionAndTheJoinsInTheirOrder) {
  EXPECT_EQ(compress_arguments("/in/a.mov", "/out/a_compressed.mp4"),
            (std::vector<std::string>{"-y", "-i", "/in/a.mov", "-vcodec", "libx264", "-crf", "24", "-preset", "fast",
                                      "-c:a", "aac", "-b:a", "128k", "/out/a_compressed.mp4"}));
  EXPECT_EQ(concat_copy_arguments("/in/mylist_a.txt", "/out/a_with_outro.mp4"),
            (std::vector<std::string>{"-y", "-f", "concat", "-safe", "0", "-i", "/in/mylist_a.txt", "-c", "copy",
                                      "/out/a_with_outro.mp4"}));
  EXPECT_EQ(final_concat_arguments("/in/mylist_a.txt", "/out/a_with_outro.mp4"),
            (std::vector<std::string>{"-y", "-f", "concat", "-safe", "0", "-i", "/in/mylist_a.txt", "-c", "copy",
                                      "-video_track_timescale", "90000", "/out/a_with_outro.mp4"}));
}

Probe probe(Json video, Json audio = Json::object()) { return Probe{std::move(video), std::move(audio), "mov,mp4"}; }

TEST(VideoArguments, TheOutroIsConformedToTheMainVideo) {
  const Json full_hd{{"codec_name", "h264"}, {"width", 1920},          {"height", 1080},
                     {"pix_fmt", "yuv420p"}, {"r_frame_rate", "25/1"}, {"time_base", "1/12800"}};
  const Json stereo{{"codec_name", "aac"}, {"sample_rate", "48000"}, {"channels", 2}};
  struct Case {
    const char* name;
    Probe main;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a 1280x720 outro onto 1920x1080 H.264",
       probe(full_hd, stereo),
       {"-y",
        "-i",
        "/in/outro.mp4",
        "-vf",
        "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=25/1,"
        "format=yuv420p",
        "-c:v",
        "libx264",
        "-preset",
        "fast",
        "-crf",
        "20",
        "-video_track_timescale",
        "12800",
        "-c:a",
        "aac",
        "-ar",
        "48000",
        "-ac",
        "2",
        "/in/a_outro_conformed.mp4"}},
      {"a main video without sound",
       probe(full_hd),
       {"-y",
        "-i",
        "/in/outro.mp4",
        "-vf",
        "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=25/1,"
        "format=yuv420p",
        "-c:v",
        "libx264",
        "-preset",
        "fast",
        "-crf",
        "20",
        "-video_track_timescale",
        "12800",
        "-c:a",
        "aac",
        "-ar",
        "44100",
        "-ac",
        "2",
        "/in/a_outro_conformed.mp4"}},
      {"VP9 with Opus: no quality option",
       probe({{"codec_name", "vp9"},
              {"width", 640},
              {"height", 360},
              {"pix_fmt", "yuv420p"},
              {"r_frame_rate", "30000/1001"},
              {"time_base", "1/1000"}},
             {{"codec_name", "opus"}, {"sample_rate", "48000"}, {"channels", 1}}),
       {"-y", "-i", "/in/outro.mp4", "-vf",
        "scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2,fps=30000/1001,"
        "format=yuv420p",
        "-c:v", "libvpx-vp9", "-preset", "fast", "-video_track_timescale", "1000", "-c:a", "libopus", "-ar", "48000",
        "-ac", "1", "/in/a_outro_conformed.mp4"}},
      {"HEVC with MP3 and an unsplittable time base",
       probe({{"codec_name", "hevc"},
              {"width", 720},
              {"height", 576},
              {"pix_fmt", "yuv420p10le"},
              {"r_frame_rate", "50/1"},
              {"time_base", "weird"}},
             {{"codec_name", "mp3"}, {"sample_rate", "32000"}, {"channels", 1}}),
       {"-y",
        "-i",
        "/in/outro.mp4",
        "-vf",
        "scale=720:576:force_original_aspect_ratio=decrease,pad=720:576:(ow-iw)/2:(oh-ih)/2,fps=50/1,"
        "format=yuv420p10le",
        "-c:v",
        "libx265",
        "-preset",
        "fast",
        "-crf",
        "20",
        "-video_track_timescale",
        "90000",
        "-c:a",
        "libmp3lame",
        "-ar",
        "32000",
        "-ac",
        "1",
        "/in/a_outro_conformed.mp4"}},
      {"AV1 with an unknown audio codec",
       probe({{"codec_name", "av1"}, {"width", 320}, {"height", 240}, {"time_base", "1/15360"}},
             {{"codec_name", "pcm_s16le"}, {"sample_rate", "22050"}, {"channels", 6}}),
       {"-y", "-i", "/in/outro.mp4", "-vf",
        "scale=320:240:force_original_aspect_ratio=decrease,pad=320:240:(ow-iw)/2:(oh-ih)/2,fps=30/1,"
        "format=yuv420p",
        "-c:v", "libsvtav1", "-preset", "fast", "-video_track_timescale", "15360", "-c:a", "aac", "-ar", "22050", "-ac",
        "6", "/in/a_outro_conformed.mp4"}},
      {"nothing known: the defaults",
       probe(Json::object()),
       {"-y",
        "-i",
        "/in/outro.mp4",
        "-vf",
        "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2,fps=30/1,"
        "format=yuv420p",
        "-c:v",
        "libx264",
        "-preset",
        "fast",
        "-crf",
        "20",
        "-video_track_timescale",
        "90000",
        "-c:a",
        "aac",
        "-ar",
        "44100",
        "-ac",
        "2",
        "/in/a_outro_conformed.mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conform_arguments("/in/outro.mp4", conform_target(c.main), "/in/a_outro_conformed.mp4"), c.expected);
  }
}

TEST(VideoArguments, AMainVideoIsRewrappedWithTheTimescaleAndSilenceWhereNeeded) {
  ConformTarget target;
  target.timescale = "1000";
  EXPECT_EQ(rewrap_arguments("/in/a.webm", target, false, "/in/a_main_rewrapped.mp4"),
            (std::vector<std::string>{"-y", "-i", "/in/a.webm", "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                                      "-video_track_timescale", "1000", "/in/a_main_rewrapped.mp4"}));
  target.sample_rate = "48000";
  target.channels = 1;
  EXPECT_EQ(rewrap_arguments("/in/a.mp4", target, true, "/in/a_main_rewrapped.mp4"),
            (std::vector<std::string>{"-y",
                                      "-i",
                                      "/in/a.mp4",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "anullsrc=channel_layout=mono:sample_rate=48000",
                                      "-map",
                                      "0:v:0",
                                      "-map",
                                      "1:a:0",
                                      "-c:v",
                                      "copy",
                                      "-c:a",
                                      "aac",
                                      "-ar",
                                      "48000",
                                      "-ac",
                                      "1",
                                      "-shortest",
                                      "-video_track_timescale",
                                      "1000",
                                      "/in/a_main_rewrapped.mp4"}));
}

TEST(VideoArguments, OnlyCodecsTheOutroCanBeEncodedToLetTheMainVideoJoinAsItIs) {
  const Json aac{{"codec_name", "aac"}};
  struct Case {
    const char* video;
    Json audio;
    bool as_is;
  };
  const Case cases[] = {
      {"h264", aac, true},
      {"hevc", {{"codec_name", "mp3"}}, true},
      {"vp9", {{"codec_name", "opus"}}, true},
      {"av1", Json::object(), true},
      {"mjpeg", aac, false},
      {"mpeg4", aac, false},
      {"h264", {{"codec_name", "pcm_s16le"}}, false},
      {"prores", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.video) + " " + c.audio.dump());
    EXPECT_EQ(conformable(probe({{"codec_name", c.video}}, c.audio)), c.as_is);
  }
}

TEST(VideoMatch, EightFieldsDecideTheLosslessJoin) {
  const Probe base =
      probe({{"codec_name", "h264"},
             {"width", 320},
             {"height", 240},
             {"r_frame_rate", "25/1"},
             {"pix_fmt", "yuv420p"},
             {"time_base", "1/12800"}},
            {{"codec_name", "aac"}, {"sample_rate", "44100"}, {"channels", 2}, {"time_base", "1/44100"}});
  EXPECT_TRUE(streams_match(base, base));
  // Fields outside the eight do not count.
  Probe other_pixels = base;
  other_pixels.video["pix_fmt"] = "yuv444p";
  other_pixels.audio["time_base"] = "1/48000";
  EXPECT_TRUE(streams_match(base, other_pixels));
  // Missing on both sides is equal; on one side only it is a difference.
  EXPECT_TRUE(streams_match(probe(base.video), probe(base.video)));
  EXPECT_FALSE(streams_match(base, probe(base.video)));

  const std::pair<bool, std::pair<const char*, Json>> changes[] = {
      {true, {"codec_name", "hevc"}},   {true, {"width", 322}},           {true, {"height", 180}},
      {true, {"r_frame_rate", "30/1"}}, {false, {"codec_name", "mp3"}},   {false, {"sample_rate", "48000"}},
      {false, {"channels", 1}},         {true, {"time_base", "1/90000"}},
  };
  for (const auto& [video, change] : changes) {
    SCOPED_TRACE(std::string(video ? "video " : "audio ") + change.first);
    Probe outro = base;
    (video ? outro.video : outro.audio)[change.first] = change.second;
    EXPECT_FALSE(streams_match(base, outro));
    Probe missing = base;
    (video ? missing.video : missing.audio).erase(change.first);
    EXPECT_FALSE(streams_match(base, missing));
  }
}

TEST(ConcatList, EachNameStaysOneQuotedLine) {
  EXPECT_EQ(concat_list_text("/in/main.mp4", "/in/outro.mp4"), "file '/in/main.mp4'\nfile '/in/outro.mp4'\n");
  // A quote closes, is escaped and reopens; backslashes are plain characters
  // of a name here, kept as they are; a leading dash is just a character.
  EXPECT_EQ(concat_list_text("/in/it's.mp4", "/in/-a\\b.mp4"), "file '/in/it'\\''s.mp4'\nfile '/in/-a\\b.mp4'\n");
  EXPECT_EQ(concat_list_text("/in/''", "/in/x"), "file '/in/'\\'''\\'''\nfile '/in/x'\n");
  for (const char* name : {"/in/a\nfile '/etc/passwd'.mp4", "/in/a\rb.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(concat_list_text("/in/main.mp4", name), std::invalid_argument);
    EXPECT_THROW(concat_list_text(name, "/in/main.mp4"), std::invalid_argument);
  }
}

class VideoFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(inputs); }

  fs::path clip(const std::string& name, const Clip& spec = {}) {
    const fs::path file = inputs / name;
    EXPECT_TRUE(make_clip(file, spec));
    return file;
  }
  static std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }
  // The inputs folder holds exactly what the test put there: every list,
  // conformed outro and silent copy was removed.
  void expect_inputs(std::vector<std::string> expected) {
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(inputs), expected);
  }
  Json join(const std::string& main, const std::string& outro) { return video_concat(main, outro, inputs, outputs); }

  testkit::TempDir dir;
  fs::path inputs = dir / "inputs";
  fs::path outputs = dir / "outputs";
};

TEST_F(VideoFiles, OneProbeOfAFileSaysWhatTheStreamProbesSay) {
  clip("both.mov", Clip().seconds(0.2));
  clip("picture.mp4", Clip().seconds(0.2).sample_rate(std::nullopt));
  clip("sound.m4a", Clip().seconds(0.2).video_codec("none"));
  testkit::write_file(inputs / "words.mp4", "not a video");
  for (const char* name : {"both.mov", "picture.mp4", "sound.m4a", "words.mp4"}) {
    SCOPED_TRACE(name);
    const Probe probe = probe_file(inputs / name);
    EXPECT_EQ(probe.video, probe_stream(inputs / name, "v:0"));
    EXPECT_EQ(probe.audio, probe_stream(inputs / name, "a:0"));
  }
  const Probe both = probe_file(inputs / "both.mov");
  EXPECT_EQ(both.video.value("codec_name", ""), "h264");
  EXPECT_EQ(both.video.value("width", 0), 160);
  EXPECT_EQ(both.audio.value("sample_rate", ""), "44100");
  EXPECT_TRUE(mp4_family(both));
  EXPECT_TRUE(probe_file(inputs / "words.mp4").video.empty());
}

TEST_F(VideoFiles, TheJoinReadsItsInputsWithoutStartingAProbeProgram) {
  clip("main.mp4", Clip().seconds(0.4));
  clip("outro.mp4", Clip().seconds(0.4).colour("blue"));
  VideoOptions no_probe_program;
  no_probe_program.ffprobe = (dir / "no-such-ffprobe").string();
  const Probe probe = probe_file(inputs / "main.mp4", no_probe_program);
  EXPECT_EQ(probe.video, probe_stream(inputs / "main.mp4", "v:0"));
  EXPECT_EQ(probe.audio, probe_stream(inputs / "main.mp4", "a:0"));
  EXPECT_EQ(video_concat("main.mp4", "outro.mp4", inputs, outputs, no_probe_program).value("status", ""),
            "Lossless concat successful");
  // The time limit still holds: a probe out of time reads nothing.
  VideoOptions no_time;
  no_time.ffprobe_time_limit = std::chrono::milliseconds(0);
  EXPECT_TRUE(probe_file(inputs / "main.mp4", no_time).video.empty());
}

TEST_F(VideoFiles, CompressesToH264WithAacAndReportsTheSizes) {
  const fs::path input = clip("holiday.clip.mov", Clip()
                                                      .width(320)
                                                      .height(240)
                                                      .video_codec("mjpeg")
                                                      .pix_fmt("yuvj420p")
                                                      .sample_rate(48000)
                                                      .audio_codec("pcm_s16le"));
  const Json record = process_video_compress("holiday.clip.mov", inputs, outputs);
  ASSERT_FALSE(record.contains("error")) << record.dump();
  const fs::path output = outputs / "holiday.clip_compressed.mp4";
  const SizeFigures figures = size_figures(fs::file_size(input), fs::file_size(output));
  EXPECT_EQ(record, (Json{{"download_url", "/outputs/holiday.clip_compressed.mp4"},
                          {"output_file", "holiday.clip_compressed.mp4"},
                          {"original_mb", figures.original_mb},
                          {"compressed_mb", figures.compressed_mb},
                          {"reduction_percent", figures.reduction_percent}}));
  EXPECT_GT(figures.reduction_percent, 0);
  EXPECT_EQ(stream_value(output, "v:0", "codec_name"), "h264");
  EXPECT_EQ(stream_value(output, "a:0", "codec_name"), "aac");
  EXPECT_EQ(stream_value(output, "v:0", "width"), "320");
  expect_inputs({"holiday.clip.mov"});
}

TEST_F(VideoFiles, AFailedEncodeGivesFfmpegsWordsAndLeavesNoOutput) {
  // libx264 takes no 4:2:0 picture of odd width.
  clip("odd.mkv", Clip().width(161).height(121).video_codec("ffv1").sample_rate(std::nullopt));
  const Json record = process_video_compress("odd.mkv", inputs, outputs);
  const std::string error = record.value("error", "");
  EXPECT_TRUE(error.starts_with("Video compression failed: ")) << record.dump();
  EXPECT_NE(error.find("width not divisible by 2"), std::string::npos) << error;
  EXPECT_EQ(names(outputs), std::vector<std::string>{});
}

TEST_F(VideoFiles, MatchingClipsAreJoinedWithoutReencoding) {
  clip("main.mp4", Clip().seconds(0.6));
  clip("outro.mp4", Clip().seconds(0.4).colour("blue"));
  const Json record = join("main.mp4", "outro.mp4");
  EXPECT_EQ(record, (Json{{"download_url", "/outputs/main_with_outro.mp4"},
                          {"output_file", "main_with_outro.mp4"},
                          {"status", "Lossless concat successful"}}));
  const fs::path output = outputs / "main_with_outro.mp4";
  EXPECT_NEAR(duration_seconds(output), 1.0, 0.1);
  EXPECT_EQ(stream_value(output, "v:0", "nb_frames"), "25");
  expect_inputs({"main.mp4", "outro.mp4"});
}

TEST_F(VideoFiles, OneFieldDifferingReencodesTheOutroToTheMainFormat) {
  clip("main.mp4", Clip().seconds(0.4));
  clip("outro.mp4", Clip().seconds(0.4).sample_rate(22050).channels(1));
  const Json record = join("main.mp4", "outro.mp4");
  EXPECT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const fs::path output = outputs / "main_with_outro.mp4";
  EXPECT_EQ(stream_value(output, "a:0", "sample_rate"), "44100");
  EXPECT_EQ(stream_value(output, "a:0", "channels"), "2");
  EXPECT_EQ(stream_value(output, "v:0", "time_base"), "1/90000");
  EXPECT_NEAR(duration_seconds(output), 0.8, 0.15);
  expect_inputs({"main.mp4", "outro.mp4"});
}

TEST_F(VideoFiles, AWideOutroIsFittedWithBarsOntoTheMainPicture) {
  clip("main.mp4", Clip().width(320).height(240).seconds(0.4).colour("black"));
  clip("outro.mp4", Clip().width(1280).height(720).rate("30").seconds(0.4).colour("white"));
  const Json record = join("main.mp4", "outro.mp4");
  ASSERT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const fs::path output = outputs / "main_with_outro.mp4";
  EXPECT_EQ(stream_value(output, "v:0", "width"), "320");
  EXPECT_EQ(stream_value(output, "v:0", "height"), "240");
  EXPECT_EQ(stream_value(output, "v:0", "r_frame_rate"), "25/1");
  // 16:9 in 320 x 240 is 320 x 180: 30 rows of black above and below.
  const std::string frame = grey_frame(output, 0.65);
  ASSERT_EQ(frame.size(), 320u * 240u);
  auto row_mean = [&](int row) {
    double sum = 0;
    for (int x = 0; x < 320; ++x) sum += static_cast<unsigned char>(frame[row * 320 + x]);
    return sum / 320;
  };
  for (int row : {0, 10, 27, 212, 229, 239}) EXPECT_LT(row_mean(row), 40) << "row " << row;
  for (int row : {33, 60, 120, 180, 206}) EXPECT_GT(row_mean(row), 200) << "row " << row;
  expect_inputs({"main.mp4", "outro.mp4"});
}

TEST_F(VideoFiles, AMainVideoWithoutSoundKeepsTheOutrosSound) {
  clip("silent.mp4", Clip().seconds(0.6).sample_rate(std::nullopt));
  clip("outro.mp4", Clip().seconds(0.4).sample_rate(48000));
  const Json record = join("silent.mp4", "outro.mp4");
  ASSERT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const fs::path output = outputs / "silent_with_outro.mp4";
  // The outro conformed with AAC at 44100 Hz in stereo, after silence of that format.
  EXPECT_EQ(stream_value(output, "a:0", "codec_name"), "aac");
  EXPECT_EQ(stream_value(output, "a:0", "sample_rate"), "44100");
  EXPECT_EQ(stream_value(output, "a:0", "channels"), "2");
  EXPECT_NEAR(std::stod("0" + stream_value(output, "a:0", "duration")), 1.0, 0.15);
  EXPECT_NEAR(duration_seconds(output), 1.0, 0.15);
  expect_inputs({"outro.mp4", "silent.mp4"});
}

TEST_F(VideoFiles, AVp9MainConformsTheOutroWithVp9) {
  clip("main.webm", Clip().seconds(0.4).video_codec("libvpx-vp9").sample_rate(48000).audio_codec("libopus"));
  clip("outro.mp4", Clip().seconds(0.3));
  const Json record = join("main.webm", "outro.mp4");
  ASSERT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const fs::path output = outputs / "main_with_outro.mp4";
  EXPECT_EQ(stream_value(output, "v:0", "codec_name"), "vp9");
  EXPECT_EQ(stream_value(output, "a:0", "codec_name"), "opus");
  EXPECT_NEAR(duration_seconds(output), 0.7, 0.15);
  expect_inputs({"main.webm", "outro.mp4"});
}

TEST_F(VideoFiles, AMainInACodecTheOutroCannotTakeIsReencodedToo) {
  clip("camera.mov", Clip().seconds(0.4).video_codec("mjpeg").pix_fmt("yuvj420p").audio_codec("pcm_s16le"));
  clip("outro.mp4", Clip().seconds(0.4));
  const Json record = join("camera.mov", "outro.mp4");
  ASSERT_EQ(record.value("status", ""), "Re-encoded concat successful") << record.dump();
  const fs::path output = outputs / "camera_with_outro.mp4";
  EXPECT_EQ(stream_value(output, "v:0", "codec_name"), "h264");
  EXPECT_EQ(stream_value(output, "a:0", "codec_name"), "aac");
  // Both parts decode: no second codec hides behind the first one's header.
  EXPECT_EQ(decode_errors(output), "");
  EXPECT_EQ(stream_value(output, "v:0", "nb_frames"), "20");
  expect_inputs({"camera.mov", "outro.mp4"});
}

TEST_F(VideoFiles, NamesWithQuotesDashesAndBackslashesJoinAndCompress) {
  const std::string main = "-it's main.mp4";
  const std::string outro = "'-outro\\x'.mp4";
  clip(main, Clip().seconds(0.3));
  clip(outro, Clip().seconds(0.3));
  const Json joined = join(main, outro);
  EXPECT_EQ(joined, (Json{{"download_url", "/outputs/-it's main_with_outro.mp4"},
                          {"output_file", "-it's main_with_outro.mp4"},
                          {"status", "Lossless concat successful"}}));
  EXPECT_NEAR(duration_seconds(outputs / "-it's main_with_outro.mp4"), 0.6, 0.1);
  // The same names through the re-encoding route.
  clip(outro, Clip().seconds(0.3).sample_rate(22050));
  EXPECT_EQ(join(main, outro).value("status", ""), "Re-encoded concat successful");
  const Json compressed = process_video_compress(main, inputs, outputs);
  EXPECT_EQ(compressed.value("output_file", ""), "-it's main_compressed.mp4") << compressed.dump();
  expect_inputs({main, outro});
}

TEST_F(VideoFiles, ANameWithALineBreakIsRefusedInTheRecord) {
  clip("main.mp4", Clip().seconds(0.3));
  clip("outro\nfile 'x'.mp4", Clip().seconds(0.3));
  const Json record = join("main.mp4", "outro\nfile 'x'.mp4");
  EXPECT_NE(record.value("error", "").find("A file name with a line break cannot be joined"), std::string::npos)
      << record.dump();
  EXPECT_EQ(names(outputs), std::vector<std::string>{});
  expect_inputs({"main.mp4", "outro\nfile 'x'.mp4"});
}

TEST_F(VideoFiles, BadInputsGiveAClearMessageAndLeaveNothingBehind) {
  clip("good.mp4", Clip().seconds(0.3));
  testkit::write_file(inputs / "notes.mp4", "these are words, not pictures");
  testkit::write_file(inputs / "empty.mp4", "");
  clip("tone.m4a", Clip().seconds(0.3).video_codec("none"));
  for (const char* bad : {"notes.mp4", "empty.mp4", "tone.m4a"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(process_video_compress(bad, inputs, outputs),
              (Json{{"error", "No video stream found in the input file."}}));
    EXPECT_EQ(join(bad, "good.mp4"), (Json{{"error", "The main video could not be read or has no video stream."}}));
    EXPECT_EQ(join("good.mp4", bad), (Json{{"error", "The outro video could not be read or has no video stream."}}));
  }
  for (const char* missing : {"gone.mp4", "", ".", "..", "../inputs/good.mp4"}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(process_video_compress(missing, inputs, outputs), (Json{{"error", "Input file not found."}}));
    EXPECT_EQ(join(missing, "good.mp4"), (Json{{"error", "Input files not found."}}));
    EXPECT_EQ(join("good.mp4", missing), (Json{{"error", "Input files not found."}}));
  }
  EXPECT_EQ(names(outputs), std::vector<std::string>{});
  expect_inputs({"empty.mp4", "good.mp4", "notes.mp4", "tone.m4a"});
}

}  // namespace
}  // namespace bexlo::tools::video
