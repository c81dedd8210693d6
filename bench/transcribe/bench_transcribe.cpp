// worker-whisper against bare whisper-cli: the same 16 kHz WAV, model,
// threads and arguments. The worker's time is a whole task through a real
// Redis (send to SUCCESS), FFmpeg's conversion included; the conversion is
// also timed alone, so the ratios show where time goes.
// Usage: bench_transcribe <model> <audio> [repetitions] [threads]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "core/hub.h"
#include "core/process.h"
#include "core/settings.h"
#include "queue/task_queue.h"
#include "speech/whisper.h"
#include "testkit/redis_server.h"
#include "testkit/temp_dir.h"
#include "testkit/worker_process.h"
#include "tools/transcribe/transcribe.h"

using namespace bexlo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_transcribe <model> <audio> [repetitions] [threads]\n";
    return 2;
  }
  const fs::path model_source = fs::absolute(argv[1]);
  const fs::path audio = fs::absolute(argv[2]);
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const int threads = argc > 4 ? std::clamp(std::atoi(argv[4]), 1, 4) : 4;

  testkit::TempDir work("bexlo-bench-transcribe");
  // The model where the worker looks after a missing local copy: the hub
  // cache, offline, so nothing is fetched.
  ::setenv("HF_HOME", (work / "hf").string().c_str(), 1);
  ::setenv("HF_HUB_OFFLINE", "1", 1);
  ::setenv("BEXLO_SPEECH_MODELS", (work / "no-models").string().c_str(), 1);
  ::setenv("BEXLO_WHISPER_DIR", work.path().string().c_str(), 1);
  ::setenv("BEXLO_CPU_THREADS", std::to_string(threads).c_str(), 1);
  const fs::path model = hub::cache_path(speech::kModelRepo, speech::kModelFile);
  fs::create_directories(model.parent_path());
  fs::create_symlink(model_source, model);
  speech::prepare_process_env();

  testkit::RedisServer redis;
  fs::create_directories(work / "shared" / "inputs");
  const std::string extension = audio.extension().string();

  auto worker = std::make_unique<testkit::WorkerProcess>(
      testkit::worker_executable("worker-whisper"),
      std::map<std::string, std::optional<std::string>>{{"TASK_BROKER_URL", redis.url()},
                                                        {"TASK_RESULT_URL", redis.url()},
                                                        {"BEXLO_SHARED_DATA", (work / "shared").string()}},
      work / "worker.log");
  queue::TaskSender sender{queue::RedisAddress::parse(redis.url()),
                           queue::RetryPolicy::bounded(std::chrono::seconds(5))};
  queue::ResultStore store{queue::RedisAddress::parse(redis.url()),
                           queue::RetryPolicy::bounded(std::chrono::seconds(5))};

  std::vector<double> conversion, bare, ours;
  for (int i = 0; i < repetitions; ++i) {
    // Conversion alone, then bare whisper-cli on its WAV.
    const fs::path wav = work / ("ref" + std::to_string(i) + "_16k.wav");
    auto start = Clock::now();
    speech::to_wav16k(audio, wav);
    conversion.push_back(seconds_since(start));
    start = Clock::now();
    speech::run_whisper_cli(
        tools::transcribe::whisper_arguments(threads, model, wav, work / ("ref" + std::to_string(i)), "Auto"));
    bare.push_back(seconds_since(start));

    // The same file as a task.
    const std::string name = "task" + std::to_string(i) + extension;
    fs::copy_file(audio, work / "shared" / "inputs" / name);
    start = Clock::now();
    const auto id = sender.send("transcribe.process", Json::array({name}), Json{{"language", "Auto"}}, "whisper_q");
    queue::TaskStatus status;
    while (!queue::is_finished((status = store.get(id)).state))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ours.push_back(seconds_since(start));
    if (status.state != queue::TaskState::Success) {
      std::cerr << "task failed: " << status.error << "\n" << worker->log();
      return 1;
    }
  }

  const double c = median(conversion), b = median(bare), w = median(ours);
  std::cout << "transcription of " << audio.filename().string() << ", " << threads << " threads, median of "
            << repetitions << "\n";
  std::cout << "  bare whisper-cli          " << b << " s (reference 1.00)\n";
  std::cout << "  FFmpeg conversion alone   " << c << " s (" << c / b << " x the bare run)\n";
  std::cout << "  worker task, conversion included: " << w / (b + c) << " x (conversion + bare run), target <= 1.05\n";
  std::cout << "  worker task without the conversion: " << (w - c) / b << " x the bare run\n";
  return 0;
}
