// The video translation worker's own cost: a task through a real queue
// against the bare programs it runs on the same clip, in the same run
// (FFmpeg to WAV, the recogniser, FFmpeg muxing the subtitles). The
// translation model is scripted, so its time is zero on both sides; the
// recogniser is the stand-in unless BEXLO_BENCH_WHISPER_BIN and
// BEXLO_BENCH_WHISPER_MODEL name a real whisper-cli folder and model.
// Usage: bench_video_translate [repetitions] [seconds of video]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "queue/task_queue.h"
#include "testkit/redis_server.h"
#include "testkit/task_wait.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"

using namespace bexlo;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void must(std::vector<std::string> argv, const std::optional<fs::path>& dir = std::nullopt) {
  process::Command command;
  command.argv = std::move(argv);
  command.working_dir = dir;
  const auto ran = process::run(command);
  if (!ran.ok()) {
    std::fprintf(stderr, "%s failed: %s\n%s\n", command.argv[0].c_str(), ran.error.c_str(), ran.output.c_str());
    std::exit(1);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string length = argc > 2 ? argv[2] : "20";
  testkit::TempDir work{"bexlo-bench-vt"};
  const fs::path shared = work / "shared";
  const fs::path speech = work / "speech";
  fs::create_directories(shared / "inputs");
  fs::create_directories(speech / "bin");

  const char* real_bin = std::getenv("BEXLO_BENCH_WHISPER_BIN");
  const char* real_model = std::getenv("BEXLO_BENCH_WHISPER_MODEL");
  const bool real = real_bin && real_model;
  const fs::path bin = real ? fs::path(real_bin) : speech / "bin";
  if (real) {
    fs::create_symlink(fs::absolute(real_model), speech / "ggml-large-v3-turbo-q5_0.bin");
  } else {
    fs::copy_file(FAKE_WHISPER_CLI, bin / "whisper-cli");
    testkit::write_file(speech / "ggml-large-v3-turbo-q5_0.bin", "stand-in");
    std::string srt;
    for (int i = 0; i < 40; ++i) {
      srt += std::to_string(i + 1) + "\n00:00:" + (i / 2 < 10 ? "0" : "") + std::to_string(i / 2) +
             ",000 --> 00:00:" + (i / 2 < 10 ? "0" : "") + std::to_string(i / 2) + ",900\nSubtitle line " +
             std::to_string(i) + "\n\n";
    }
    testkit::write_file(speech / "any.srt", srt);
  }

  std::printf("making a %s s clip (320x240, espeak-ng speech)...\n", length.c_str());
  std::string words;
  for (int i = 0; i < 8; ++i) words += "Merhaba, bu video çeviri ölçümü için konuşulan bir cümledir. ";
  must({"espeak-ng", "-v", "tr", "-w", (work / "speech.wav").string(), words});
  const fs::path clip = work / "clip.mp4";
  must({"ffmpeg",     "-v",
        "error",      "-y",
        "-f",         "lavfi",
        "-i",         "testsrc=size=320x240:rate=25:duration=" + length,
        "-i",         (work / "speech.wav").string(),
        "-t",         length,
        "-c:v",       "libx264",
        "-preset",    "veryfast",
        "-pix_fmt",   "yuv420p",
        "-c:a",       "aac",
        clip.string()});

  testkit::RedisServer redis;
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()), queue::RetryPolicy::bounded(2s)};
  testkit::WorkerProcess worker(SCRIPTED_VIDEO_TRANSLATE_WORKER,
                                {{"TASK_BROKER_URL", redis.url()},
                                 {"TASK_RESULT_URL", redis.url()},
                                 {"BEXLO_SHARED_DATA", shared.string()},
                                 {"BEXLO_WHISPER_BIN", bin.string()},
                                 {"BEXLO_WHISPER_DIR", work.path().string()},
                                 {"BEXLO_SPEECH_MODELS", speech.string()},
                                 {"BEXLO_TEST_MODEL_SCRIPT", (work / "model.json").string()},
                                 {"HF_HUB_OFFLINE", "1"},
                                 {"FAKE_WHISPER_SRTS", speech.string()}},
                                work / "worker.log");

  // One blank answer per chunk: every block keeps its text and the model
  // costs nothing (a script without answers would fail the task).
  Json answers = Json::array();
  for (int i = 0; i < 64; ++i) answers.push_back({{"text", ""}});
  testkit::write_file(work / "model.json", answers.dump());

  std::vector<double> task_times;
  for (int i = 0; i <= repetitions; ++i) {  // the first run warms the worker and the page cache
    const std::string name = "clip" + std::to_string(i) + ".mp4";
    fs::copy_file(clip, shared / "inputs" / name);
    const auto start = Clock::now();
    const auto id =
        sender.send("video_translate.process", Json::array(), Json{{"filename", name}}, "video_translate_q");
    const auto status = testkit::wait_for_end(store, id, 600s);
    const double took = seconds_since(start);
    if (status.state != queue::TaskState::Success) {
      std::fprintf(stderr, "task failed: %s\n%s\n", status.error.c_str(), worker.log().c_str());
      return 1;
    }
    if (i > 0) task_times.push_back(took);
  }

  // The bare programs with the worker's own arguments.
  const fs::path ref = work / "ref";
  fs::create_directories(ref);
  std::vector<double> bare_times;
  std::vector<double> recogniser_times;
  for (int i = 0; i <= repetitions; ++i) {
    const auto start = Clock::now();
    must({"ffmpeg", "-y", "-i", clip.string(), "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
          (ref / "a.wav").string()});
    const auto heard = Clock::now();
    process::Command whisper;
    whisper.argv = {(bin / "whisper-cli").string(),
                    "-t",
                    "4",
                    "-m",
                    (speech / "ggml-large-v3-turbo-q5_0.bin").string(),
                    "-f",
                    (ref / "a.wav").string(),
                    "-osrt",
                    "-otxt",
                    "-of",
                    (ref / "a").string(),
                    "-mc",
                    "0",
                    "-sns",
                    "-et",
                    "2.2",
                    "-l",
                    "auto"};
    whisper.env = {
        {"FAKE_WHISPER_SRTS", speech.string()}, {"LD_LIBRARY_PATH", bin.string()}, {"GGML_BACKEND_PATH", bin.string()}};
    if (!process::run(whisper).ok()) {
      std::fprintf(stderr, "whisper-cli failed\n");
      return 1;
    }
    const double recognised = seconds_since(heard);
    must({"ffmpeg", "-y", "-i", clip.string(), "-i", (ref / "a.srt").string(), "-c", "copy", "-c:s", "mov_text", "-map",
          "0", "-map", "1", (ref / "out.mp4").string()});
    if (i > 0) {
      bare_times.push_back(seconds_since(start));
      recogniser_times.push_back(recognised);
    }
  }

  const double task = median(task_times);
  const double bare = median(bare_times);
  std::printf("recogniser: %s\n", real ? "real whisper-cli" : "stand-in (writes a 40-block SRT)");
  std::printf("median of %d: worker task %.3f s, bare programs %.3f s (recogniser alone %.3f s)\n", repetitions, task,
              bare, median(recogniser_times));
  std::printf("worker task / bare programs: %.3f\n", task / bare);
  return 0;
}
