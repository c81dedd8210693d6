// worker-video-translate's definition as the stack runs it: a real Redis
// queue, clips made by FFmpeg and espeak-ng, real FFmpeg for audio and
// subtitles, a scripted model for the translation and a stand-in for
// whisper-cli that writes chosen subtitles (a random-weight recogniser says
// nothing a test could choose).
#include "testkit/worker_test.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include "core/json.h"
#include "core/process.h"
#include "testkit/task_wait.h"
#include "tools/video_translate/subtitles.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

void run_ok(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  command.time_limit = 120s;
  const auto ran = process::run(command);
  ASSERT_TRUE(ran.ok()) << command.argv[0] << ": " << ran.error << "\n" << ran.output;
}

// The clips every test uses, made once.
struct Clips {
  testkit::TempDir dir{"bexlo-vt-clips"};
  fs::path speech = dir / "speech.mp4";     // picture and espeak-ng speech
  fs::path silent = dir / "silent.mp4";     // picture, no sound track
  fs::path audio_only = dir / "audio.mp4";  // sound, no picture
  Clips() {
    run_ok({"espeak-ng", "-v", "tr", "-w", (dir / "speech.wav").string(), "Merhaba, bu kısa bir deneme."});
    run_ok({"ffmpeg",    "-v",
            "error",     "-y",
            "-f",        "lavfi",
            "-i",        "testsrc=size=96x64:rate=10",
            "-i",        (dir / "speech.wav").string(),
            "-shortest", "-c:v",
            "libx264",   "-preset",
            "ultrafast", "-pix_fmt",
            "yuv420p",   "-c:a",
            "aac",       speech.string()});
    run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=96x64:rate=10:duration=1", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", silent.string()});
    run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac",
            audio_only.string()});
  }
};

const Clips& clips() {
  static const Clips made;
  return made;
}

const char* kSrt =
    "1\n00:00:00,000 --> 00:00:00,800\nHello there.\n\n"
    "2\n00:00:00,800 --> 00:00:01,600\nSecond line\nwith two parts.\n\n"
    "3\n00:00:01,600 --> 00:00:02,400\nThe end.\n";

class VideoTranslateWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir bin{"bexlo-vt-bin"};
  testkit::TempDir models{"bexlo-vt-models"};
  testkit::TempDir srts{"bexlo-vt-srts"};
  fs::path script = shared / "model.json";
  fs::path args = shared / "whisper-args.txt";
  std::unique_ptr<testkit::WorkerProcess> worker;

  void SetUp() override {
    fs::copy_file(FAKE_WHISPER_CLI, bin / "whisper-cli");
    testkit::write_file(models / "ggml-large-v3-turbo-q5_0.bin", "any size will do");
    answer({});
    const Env env{{"TASK_BROKER_URL", redis.url()},
                  {"TASK_RESULT_URL", redis.url()},
                  {"BEXLO_SHARED_DATA", shared.path().string()},
                  {"BEXLO_WHISPER_BIN", bin.path().string()},
                  {"BEXLO_WHISPER_DIR", bin.path().string()},
                  {"BEXLO_SPEECH_MODELS", models.path().string()},
                  {"BEXLO_TEST_MODEL_SCRIPT", script.string()},
                  {"HF_HUB_OFFLINE", "1"},
                  {"FAKE_WHISPER_SRTS", srts.path().string()},
                  {"FAKE_WHISPER_ARGS", args.string()},
                  {"FAKE_WHISPER_LOG", "whisper_full_with_state: auto-detected language: nl (p = 0.93)"}};
    worker = std::make_unique<testkit::WorkerProcess>(SCRIPTED_VIDEO_TRANSLATE_WORKER, env, shared / "worker.log");
  }

  // The model's replies for the next task.
  void answer(const std::vector<std::string>& replies) {
    Json all = Json::array();
    for (const auto& reply : replies) all.push_back({{"text", reply}});
    testkit::write_file(script, all.dump());
  }

  // The video stored under `name`, with `srt` as what the recogniser hears.
  void give(const std::string& name, const fs::path& clip, const std::string& srt = kSrt) {
    fs::copy_file(clip, input(name), fs::copy_options::overwrite_existing);
    testkit::write_file(srts / (fs::path(name).stem().string() + ".srt"), srt);
  }

  queue::TaskStatus run(const Json& kwargs) {
    return testkit::wait_for_end(
        store, sender.send("video_translate.process", Json::array(), kwargs, "video_translate_q"), 90s);
  }

  std::vector<std::string> inputs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared / "inputs")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<Json> model_calls() const {
    std::vector<Json> all;
    std::ifstream in(script.string() + ".calls");
    for (std::string line; std::getline(in, line);) all.push_back(Json::parse(line));
    return all;
  }

  // "codec_type/codec_name" of each stream of an output video.
  std::vector<std::string> streams(const std::string& video) {
    process::Command probe;
    probe.argv = {"ffprobe",
                  "-v",
                  "error",
                  "-show_entries",
                  "stream=codec_type,codec_name",
                  "-of",
                  "json",
                  output(video).string()};
    probe.output = process::Output::Stdout;
    probe.time_limit = 60s;
    const auto ran = process::run(probe);
    std::vector<std::string> found;
    if (!ran.ok()) {
      ADD_FAILURE() << "ffprobe " << video << ": " << ran.error << " " << ran.output;
      return found;
    }
    const Json probed = Json::parse(ran.output);
    for (const auto& s : probed.at("streams")) {
      found.push_back(s.value("codec_type", "") + "/" + s.value("codec_name", ""));
    }
    return found;
  }
};

// Entry names and whether each is deflated, in archive order.
std::vector<std::pair<std::string, bool>> zip_entries(const fs::path& archive) {
  std::vector<std::pair<std::string, bool>> entries;
  int error = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (!zip) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &stat);
    entries.emplace_back(stat.name, stat.comp_method == ZIP_CM_DEFLATE);
  }
  zip_close(zip);
  return entries;
}

TEST_F(VideoTranslateWorker, SoftSubtitlesTheirFilesAndTheArchive) {
  give("a1b2.mp4", clips().speech);
  answer({"[1] Merhaba.\n[2] İkinci satır\niki parçalı.\n[3] Son.\n"});
  const auto done = run({{"filename", "a1b2.mp4"}});
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error << worker->log();
  EXPECT_EQ(done.result, (Json{{"status", "SUCCESS"},
                               {"detected_lang", "nl"},
                               {"detected_lang_display", "NL"},
                               {"output_video", "a1b2_translated.mp4"},
                               {"output_srt", "a1b2_translated.srt"},
                               {"output_vtt", "a1b2_translated.vtt"},
                               {"output_original_txt", "a1b2_original.txt"},
                               {"output_translated_txt", "a1b2_translated.txt"},
                               {"output_zip", "a1b2_results.zip"}}));

  EXPECT_EQ(outputs(), (std::vector<std::string>{"a1b2_original.srt", "a1b2_original.txt", "a1b2_results.zip",
                                                 "a1b2_translated.mp4", "a1b2_translated.srt", "a1b2_translated.txt",
                                                 "a1b2_translated.vtt"}));
  EXPECT_EQ(inputs(), std::vector<std::string>{"a1b2.mp4"}) << "the WAV, SRT and TXT of the recogniser are gone";
  EXPECT_EQ(testkit::read_file(output("a1b2_original.srt")), kSrt);
  EXPECT_EQ(testkit::read_file(output("a1b2_original.txt")), "Hello there.\nSecond line\nwith two parts.\nThe end.");
  EXPECT_EQ(testkit::read_file(output("a1b2_translated.srt")),
            "1\n00:00:00,000 --> 00:00:00,800\nMerhaba.\n\n2\n00:00:00,800 --> 00:00:01,600\nİkinci satır\niki "
            "parçalı.\n\n3\n00:00:01,600 --> 00:00:02,400\nSon.\n");
  EXPECT_EQ(
      testkit::read_file(output("a1b2_translated.vtt")),
      "WEBVTT\n\n1\n00:00:00.000 --> 00:00:00.800\nMerhaba.\n\n2\n00:00:00.800 --> 00:00:01.600\nİkinci satır\niki "
      "parçalı.\n\n3\n00:00:01.600 --> 00:00:02.400\nSon.\n");
  EXPECT_EQ(testkit::read_file(output("a1b2_translated.txt")), "Merhaba.\nİkinci satır\niki parçalı.\nSon.");
  // Streams copied, the subtitles added as an MP4 text track.
  EXPECT_EQ(streams("a1b2_translated.mp4"), (std::vector<std::string>{"video/h264", "audio/aac", "subtitle/mov_text"}));
  EXPECT_EQ(zip_entries(output("a1b2_results.zip")),
            (std::vector<std::pair<std::string, bool>>{{"a1b2_translated.mp4", true},
                                                       {"a1b2_translated.srt", true},
                                                       {"a1b2_original.txt", true},
                                                       {"a1b2_translated.txt", true}}));

  const std::string inputs_dir = (shared / "inputs").string();
  EXPECT_EQ(testkit::read_file(args), "-t\n4\n-m\n" + (models / "ggml-large-v3-turbo-q5_0.bin").string() + "\n-f\n" +
                                          inputs_dir + "/a1b2.wav\n-osrt\n-otxt\n-of\n" + inputs_dir +
                                          "/a1b2\n-mc\n0\n-sns\n-et\n2.2\n-l\nauto\n");
  const auto calls = model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("max_tokens"), 2048);
  EXPECT_NE(calls[0].at("messages").at(0).at("content").get<std::string>().find("into Turkish"), std::string::npos);
  EXPECT_EQ(calls[0].at("messages").at(1).at("content"),
            "[1] Hello there.\n[2] Second line\nwith two parts.\n[3] The end.");

  // The steps in the order the job card shows them.
  const std::string log = worker->log();
  std::size_t at = 0;
  for (const char* step : {"Extracting audio...", "Transcribing speech...", "Detecting language...", "Translating...",
                           "Generating subtitles...", "Embedding subtitles into video...", "Finalizing output..."}) {
    const auto found = log.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after offset " << at << "\n" << log;
    at = found;
  }
}

TEST_F(VideoTranslateWorker, BurnedInSubtitlesForANameFFmpegReadsSpeciallyAndAGarbageReply) {
  const std::string name = "clip 'a':b,c;[d]=e\\f.mp4";
  give(name, clips().speech);
  answer({"Sorry, I can only answer in prose.\n[x] nothing\n[42] not in this chunk\n"});
  const auto done = run({{"filename", name}, {"target_lang", "de"}, {"output_type", "hard"}});
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error << worker->log();
  const std::string id = "clip 'a':b,c;[d]=e\\f";
  EXPECT_EQ(done.result.at("output_video"), id + "_translated.mp4");
  // Re-encoded with the subtitles in the picture: no subtitle track.
  EXPECT_EQ(streams(id + "_translated.mp4"), (std::vector<std::string>{"video/h264", "audio/aac"}));
  // Nothing matched: every block keeps what was heard.
  EXPECT_EQ(testkit::read_file(output(id + "_translated.txt")), "Hello there.\nSecond line\nwith two parts.\nThe end.");
  const auto calls = model_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].at("messages").at(0).at("content").get<std::string>().find("into English"), std::string::npos)
      << "every code but tr gives English";
  EXPECT_EQ(inputs(), std::vector<std::string>{name});
}

TEST_F(VideoTranslateWorker, BadInputFailsClearlyLeavesNothingAndTheWorkerServesOn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const auto copy_of = [](const fs::path& clip) {
    return [clip](const fs::path& to) { fs::copy_file(clip, to, fs::copy_options::overwrite_existing); };
  };
  const auto text = [](const std::string& content) {
    return [content](const fs::path& to) { testkit::write_file(to, content); };
  };
  testkit::write_file(srts / "boom.fail", "whisper_init: failed to load model\n");
  const std::vector<Case> cases{
      {"notes.mp4", text("these are meeting notes, not a video"), "The file is not a video FFmpeg can read."},
      {"empty.mp4", text(""), "The video file is empty."},
      {"audio.mp4", copy_of(clips().audio_only), "The file has no video stream."},
      {"silent.mp4", copy_of(clips().silent), "The video has no audio track to transcribe."},
      {"boom.mp4", copy_of(clips().speech), "Whisper failed: whisper_init: failed to load model"},
      {"nosrt.mp4", copy_of(clips().speech), "Whisper did not produce an SRT file."},
      {"noblocks.mp4", copy_of(clips().speech), "No subtitle blocks found in Whisper output."},
  };
  testkit::write_file(srts / "noblocks.srt", "\n\nwhatever the model heard, without times\n");
  for (const auto& c : cases) {
    c.make(input(c.name));
    const auto failed = run({{"filename", c.name}});
    EXPECT_EQ(failed.state, queue::TaskState::Failure) << c.name;
    EXPECT_EQ(failed.error, c.error) << c.name;
    EXPECT_EQ(inputs(), std::vector<std::string>{c.name}) << c.name << ": temporary files are gone";
    EXPECT_EQ(outputs(), std::vector<std::string>{}) << c.name << ": no partial results";
    fs::remove(input(c.name));
  }
  const auto missing = run({{"filename", "gone.mp4"}});
  EXPECT_EQ(missing.error, "Input file not found: gone.mp4");
  const auto escaping = run({{"filename", "../model.json"}});
  EXPECT_EQ(escaping.error, "Input file not found: model.json");

  give("fine.mp4", clips().speech);
  answer({"[1] bir\n[2] iki\n[3] üç\n"});
  const auto done = run({{"filename", "fine.mp4"}});
  EXPECT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_TRUE(worker->running());
}

}  // namespace
