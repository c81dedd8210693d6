// worker-whisper as the stack runs it: the real executable taking tasks
// from a real Redis, FFmpeg and whisper-cli with the tiny models, the model
// fetched from a loopback hub when the local one is missing or cut short.
#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "core/text.h"
#include "queue/task_queue.h"
#include "testkit/http_file_server.h"
#include "testkit/task_wait.h"
#include "testkit/worker_process.h"
#include "testkit/worker_test.h"

using namespace bexlo;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using testkit::HttpFileServer;

constexpr const char* kModelRoute = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";

class TranscribeWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir models{"bexlo-speech-models"};
  testkit::TempDir hf{"bexlo-hf"};
  HttpFileServer hub;

  void local_model(std::uintmax_t size) {
    const fs::path file = models / "ggml-large-v3-turbo-q5_0.bin";
    testkit::write_file(file, "");
    fs::resize_file(file, size);  // sparse
  }
  void hub_model(const char* fixture) {
    hub.set(kModelRoute, HttpFileServer::Route::file(testkit::read_file(fixture)));
  }

  std::unique_ptr<testkit::WorkerProcess> start(const std::string& bin = BEXLO_WHISPER_TEST_BIN) {
    fs::create_directories(shared / "whisper.cpp");
    return start_worker("worker-whisper", {{"BEXLO_WHISPER_BIN", bin},
                                           {"BEXLO_WHISPER_DIR", (shared / "whisper.cpp").string()},
                                           {"BEXLO_SPEECH_MODELS", models.path().string()},
                                           {"HF_HOME", hf.path().string()},
                                           {"HF_ENDPOINT", hub.base_url()},
                                           {"BEXLO_CPU_THREADS", "2"}});
  }
  std::string send(const std::string& name, const std::string& language) {
    return sender.send("transcribe.process", Json::array({name}), Json{{"language", language}}, "whisper_q");
  }
  queue::TaskStatus finished(const std::string& id) { return testkit::wait_for_end(store, id, 90s); }

  // Temporary WAVs left in inputs/.
  std::vector<std::string> leftover_wavs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(shared / "inputs"))
      if (entry.path().filename().string().ends_with("_16k.wav")) names.push_back(entry.path().filename().string());
    return names;
  }
};

TEST_F(TranscribeWorker, CutShortModelGivesWayToTheHubCopyAndFailuresLeaveItServing) {
  local_model(499'999'999);
  hub_model(BEXLO_TINY_WHISPER);
  testkit::make_audio(input("abc.tar.gz"), "sine=frequency=330:duration=2", "ogg");
  testkit::write_file(input("notes.mp3"), "meeting notes, not sound\n");
  testkit::write_file(input("empty.wav"), "");
  testkit::make_audio(input("voice.wav"), "sine=frequency=500:duration=1");
  auto worker = start();

  const auto tar = send("abc.tar.gz", "German");
  const auto notes = send("notes.mp3", "Auto");
  const auto empty = send("empty.wav", "English");
  const auto gone = send("gone.wav", "Auto");
  const auto voice = send("voice.wav", "Turkish");

  const auto done = finished(tar);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error << "\n" << worker->log();
  EXPECT_EQ(done.result.at("output_file"), "abc.tar.txt");
  EXPECT_EQ(done.result.at("status"), "SUCCESS");
  // Whatever the random weights said, the record holds the transcript file's text, stripped.
  EXPECT_EQ(done.result.at("full_text"), std::string(text::trim(testkit::read_file(output("abc.tar.txt")))));

  for (const auto& [id, name] : {std::pair{notes, "notes.mp3"}, std::pair{empty, "empty.wav"}}) {
    SCOPED_TRACE(name);
    const auto failed = finished(id);
    EXPECT_EQ(failed.state, queue::TaskState::Failure);
    EXPECT_TRUE(failed.error.starts_with("Transcription failed: ")) << failed.error;
    EXPECT_NE(failed.error.find(name), std::string::npos) << failed.error;
    // FFmpeg's reason alone: no banner, no server path.
    EXPECT_EQ(failed.error.find("ffmpeg version"), std::string::npos) << failed.error;
    EXPECT_EQ(failed.error.find(shared.path().string()), std::string::npos) << failed.error;
  }
  const auto missing = finished(gone);
  EXPECT_EQ(missing.state, queue::TaskState::Failure);
  EXPECT_EQ(missing.error, "Input file not found: gone.wav");

  const auto served = finished(voice);
  ASSERT_EQ(served.state, queue::TaskState::Success) << served.error;
  EXPECT_EQ(served.result.at("output_file"), "voice.txt");

  EXPECT_EQ(hub.gets(kModelRoute), 1);
  EXPECT_TRUE(worker->wait_for_log(
      "Bundled Whisper model is missing or incomplete; checking the persistent Hugging Face cache...", 5s));
  EXPECT_TRUE(worker->wait_for_log("-f " + input("abc.tar_16k.wav").string(), 5s)) << worker->log();
  EXPECT_TRUE(worker->wait_for_log("-of " + output("abc.tar").string() + " -mc 0 -sns -et 2.2 -l auto", 5s));
  EXPECT_TRUE(worker->wait_for_log("-t 2 -m ", 5s));
  EXPECT_TRUE(worker->wait_for_log(" -l tr", 5s));
  EXPECT_EQ(leftover_wavs(), std::vector<std::string>{});
  EXPECT_EQ(outputs(), (std::vector<std::string>{"abc.tar.txt", "voice.txt"}));
  EXPECT_TRUE(worker->running());
}

TEST_F(TranscribeWorker, SilenceGivesAnEmptyTextAndSuccess) {
  hub_model(BEXLO_QUIET_WHISPER);
  testkit::make_audio(input("quiet.wav"), "anullsrc=r=44100:cl=stereo:d=2");
  auto worker = start();
  const auto done = finished(send("quiet.wav", "Auto"));
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error << "\n" << worker->log();
  EXPECT_EQ(done.result, (Json{{"output_file", "quiet.txt"}, {"full_text", ""}, {"status", "SUCCESS"}}));
  EXPECT_EQ(leftover_wavs(), std::vector<std::string>{});
}

TEST_F(TranscribeWorker, FullSizeLocalModelIsUsedWithoutTheHub) {
  // Zeros of the full size: used, so whisper-cli refuses it; the hub is never asked.
  local_model(500'000'000);
  hub_model(BEXLO_TINY_WHISPER);
  testkit::make_audio(input("clip.wav"), "sine=frequency=440:duration=1");
  auto worker = start();
  const auto failed = finished(send("clip.wav", "English"));
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_TRUE(failed.error.starts_with("Transcription failed: ")) << failed.error;
  EXPECT_NE(failed.error.find("ggml-large-v3-turbo-q5_0.bin"), std::string::npos) << failed.error;
  EXPECT_EQ(hub.gets(kModelRoute), 0);
  EXPECT_EQ(leftover_wavs(), std::vector<std::string>{});
  EXPECT_TRUE(outputs().empty());
  EXPECT_TRUE(worker->running());
}

TEST_F(TranscribeWorker, MissingProgramIsNamedBeforeAnythingRuns) {
  hub_model(BEXLO_TINY_WHISPER);
  testkit::make_audio(input("clip.wav"), "sine=frequency=440:duration=1");
  auto worker = start((shared / "no-bin").string());
  for (int i = 0; i < 2; ++i) {
    const auto failed = finished(send("clip.wav", "Auto"));
    EXPECT_EQ(failed.state, queue::TaskState::Failure);
    EXPECT_EQ(failed.error, "Bundled whisper-cli is missing: whisper-cli");
  }
  EXPECT_EQ(hub.gets(kModelRoute), 0);
  EXPECT_EQ(leftover_wavs(), std::vector<std::string>{});
  EXPECT_TRUE(worker->running());
}

}  // namespace
