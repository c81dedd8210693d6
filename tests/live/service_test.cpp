// The live service as a whole with the tiny models: nothing listens before
// the recogniser has loaded, a start-up broadcast captures a local stream and
// is transcribed through our whisper-server, and the executable starts and
// stops cleanly or ends with the start-up error.
#include "live/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "live/audio_capture.h"
#include "net/client.h"
#include "testkit/http_file_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace {

using namespace bexlo::live;
using namespace std::chrono_literals;
using bexlo::testkit::read_file;
using bexlo::testkit::TempDir;
namespace net = bexlo::net;

using bexlo::testkit::ScopedEnv;

// A ClientError, such as a refused connection, becomes nullopt, so callers can read an empty
// result as "nobody answers here". An HTTP error status still comes back as a response, so a test
// that cares about success must check the status as well.
std::optional<net::ClientResponse> get(int port, const std::string& target) {
  try {
    net::ClientRequest request;
    request.port = static_cast<std::uint16_t>(port);
    request.target = target;
    request.timeout = 2s;
    return net::http_request(request);
  } catch (const net::ClientError&) {
    return std::nullopt;
  }
}

// Polls on the calling thread, testing the condition before the clock, so one that already holds
// succeeds whatever the limit. The limit is not exact: a condition that is itself running, such as
// a get with its 2 s timeout, is not interrupted.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string tone_wav(double seconds) {
  std::string pcm;
  // One 16-bit sample per step at 16000 a second: 4.0 s gives 64000 samples, or 128000 bytes of
  // PCM before the WAV header is added.
  for (int i = 0; i < static_cast<int>(seconds * 16000); ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 330.0 * i / 16000));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  return pcm16_to_wav_bytes(pcm);
}

// The live child of `parent` whose command name is `name`, or -1.
int child_of(int parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    // /proc also holds entries that are not processes; only names made of digits alone are process
    // ids.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    // A process may end between the listing and this read. The string is then empty, no
    // parenthesis is found below and the entry is skipped.
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may contain spaces or parentheses itself, so its
    // end is the last ')' and not the first. For "42 (whisper-server) S 17 ..." the rest begins at
    // " S 17", which gives state S and parent 17.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    // A zombie still has its entry until its parent reaps it, so state Z is left out. The kernel
    // cuts this name to 15 characters, so a longer `name` would never match; "whisper-server" has
    // 14.
    if (ppid == parent && state != "Z" && stat.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
  }
  return -1;
}

// A service root with the tiny models under the names the settings expect;
// the recognition model is named by BEXLO_WHISPER_MODEL.
struct ServiceRoot {
  TempDir dir;
  std::filesystem::path models() const { return dir.path() / "whisper.cpp" / "models"; }
  // Only the voice detection model is linked here. Each test supplies the recognition model
  // itself, as a pipe or as a link.
  ServiceRoot() {
    std::filesystem::create_directories(models());
    std::filesystem::create_symlink(BEXLO_TINY_VAD, models() / kVadModelFile);
  }
};

TEST(LiveService, ListensAfterTheRecogniserAndTranscribesTheStartupStream) {
  ServiceRoot root;
  // The model comes through a pipe, so loading lasts until the test writes it.
  ASSERT_EQ(::mkfifo((root.models() / "tiny.bin").c_str(), 0600), 0);
  bexlo::testkit::HttpFileServer stream_server;
  stream_server.set("/radio.wav", bexlo::testkit::HttpFileServer::Route::file(tone_wav(4.0)));

  // The variables have to be set before load_settings runs below; the assertion on whisper_model
  // checks that the settings followed them.
  ScopedEnv live_root("BEXLO_LIVE_ROOT", root.dir.path().string());
  ScopedEnv model("BEXLO_WHISPER_MODEL", "tiny.bin");
  ScopedEnv exe("BEXLO_LIVE_WHISPER_SERVER", BEXLO_WHISPER_SERVER_BIN);
  ScopedEnv threads("BEXLO_STT_THREADS", "1");
  const int whisper_port = bexlo::testkit::free_port();
  ScopedEnv port("BEXLO_LIVE_WHISPER_PORT", std::to_string(whisper_port));
  Settings s = load_settings();
  s.web_port = bexlo::testkit::free_port();
  s.startup_stream = stream_server.url("/radio.wav");
  ASSERT_EQ(s.whisper_model, root.models() / "tiny.bin");

  // The broadcast layer's part, played by the test: capture 2.5 s of the
  // start-up stream, transcribe it with the shared client, then stop.
  std::unique_ptr<Service> service;
  // Filled in by create_jobs and used later by the broadcast coroutine, so that hook must run
  // before start_broadcast. The test does not own the client.
  WhisperServerClient* shared_client = nullptr;
  // Starts as true so that the expectation at the end also fails if the start-up hook was never
  // called.
  bool listening_at_broadcast = true;
  std::optional<TranscriptionResult> result;
  std::string capture_error;
  ServiceHooks hooks;
  hooks.create_jobs = [&](EventLoop&, const Settings&, WhisperServerClient& client, net::Router& router) {
    shared_client = &client;
    router.get("/broadcasts", [](net::Request&) { return net::text_response(net::http::status::ok, "[]"); });
  };
  // The port is probed inside the hook itself, before any capture starts. The capture then runs as
  // a coroutine on the service's loop, and `address` is copied into it because the coroutine
  // outlives this call.
  hooks.start_broadcast = [&](const std::string& address) {
    listening_at_broadcast = get(s.web_port, "/health").has_value();
    asio::co_spawn(
        service->loop().loop(),
        [&, address]() -> Task<void> {
          LiveAudioStream stream(service->loop(), address, s);
          std::string pcm;
          // 25 chunks make the 2.5 s expected of the result, a tenth of a second each. If the
          // stream ends early the loop stops with less audio, and the check on audio_seconds
          // fails.
          while (pcm.size() < 25 * kChunkBytes) {
            auto piece = co_await stream.next_chunk();
            if (!piece) break;
            pcm += *piece;
          }
          // One more chunk is awaited after stop before last_error is read, so the error check
          // covers the end of the stream as well as the capture.
          stream.stop();
          co_await stream.next_chunk();
          capture_error = stream.last_error();
          result = co_await shared_client->transcribe(pcm16_to_wav_bytes(pcm));
          // Stopping from within the coroutine is what lets run return, so the test ends as soon
          // as the transcription is there.
          service->stop();
        },
        [&](std::exception_ptr error) {
          // An exception skips the stop at the end of the coroutine. It is kept for the check on
          // capture_error, and the service is stopped here so that the failure shows without
          // waiting out the 60 s.
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              capture_error = e.what();
            }
            service->stop();
          }
        });
  };
  hooks.stop_broadcasts = []() -> Task<void> { co_return; };
  service = std::make_unique<Service>(s, hooks);
  // run blocks until the service stops, so it gets its own thread while the test polls from this
  // one.
  auto running = std::async(std::launch::async, [&] { return service->run(); });

  // Loading: the recogniser runs, nothing answers.
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(s.logs_dir() / "whisper-server.log"); }, 30s));
  // Ten probes with 30 ms between them watch the port for at least 0.3 s while the recogniser
  // still waits for its model.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(get(s.web_port, "/health")) << "the service answers before its recogniser is ready";
    std::this_thread::sleep_for(30ms);
  }
  {
    // Opening a pipe for writing blocks until a reader has it open, so this line waits for the
    // recogniser. The inner scope closes the writer, which gives the reader its end of file.
    std::ofstream writer(root.models() / "tiny.bin", std::ios::binary);
    writer << read_file(BEXLO_TINY_WHISPER);
  }
  std::optional<net::ClientResponse> health;
  ASSERT_TRUE(wait_for([&] { return (health = get(s.web_port, "/health")).has_value(); }, 60s));
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, R"({"status":"ready","service":"bexlo-live-transcription"})");
  EXPECT_EQ(get(s.web_port, "/broadcasts")->status, 200u);

  // The future's destructor waits for run to return, so the service must be told to stop before
  // FAIL leaves the test.
  if (running.wait_for(60s) != std::future_status::ready) {
    service->stop();
    FAIL() << "the start-up broadcast did not finish";
  }
  // Once the future has delivered, the service thread is done, and what the coroutine wrote to the
  // test's variables can be read here.
  EXPECT_EQ(running.get(), 0);
  EXPECT_FALSE(listening_at_broadcast) << "the start-up broadcast must start before the HTTP server listens";
  EXPECT_EQ(capture_error, "");
  ASSERT_TRUE(result);
  EXPECT_DOUBLE_EQ(*result->audio_seconds, 2.5);
  EXPECT_FALSE(result->segments.empty());
  EXPECT_GE(stream_server.gets("/radio.wav"), 1);

  const std::string log = read_file(s.logs_dir() / "app.log");
  EXPECT_THAT(log, testing::HasSubstr("[INFO] main: whisper.cpp modeli yükleniyor: tiny.bin"));
  EXPECT_THAT(log, testing::HasSubstr("[INFO] main: Servis hazır: http://127.0.0.1:" + std::to_string(s.web_port) +
                                      " adresini tarayıcıda açın."));
  // If the recogniser's line is missing, find gives npos, the largest value, and the comparison
  // fails. A missing service line was already caught above.
  EXPECT_LT(log.find("whisper-server hazır"), log.find("Servis hazır"));
  // Shut down: neither the service nor its recogniser answers any more.
  EXPECT_FALSE(get(s.web_port, "/health"));
  EXPECT_FALSE(get(whisper_port, "/"));
  EXPECT_TRUE(std::filesystem::is_directory(root.dir.path() / "transcripts"));
}

TEST(LiveService, ExecutableServesHealthAndStopsOnTerm) {
  ServiceRoot root;
  // The model is linked under the default name and BEXLO_WHISPER_MODEL is given no value below, so
  // the executable has to find it by that default.
  std::filesystem::create_symlink(BEXLO_TINY_WHISPER, root.models() / kWhisperModelFile);
  const int port = bexlo::testkit::free_port();
  const int whisper_port = bexlo::testkit::free_port();
  bexlo::process::Command command;
  command.argv = {BEXLO_LIVE_BIN, "--port", std::to_string(port)};
  command.env = {{"BEXLO_LIVE_ROOT", root.dir.path().string()},
                 {"BEXLO_LIVE_WHISPER_SERVER", BEXLO_WHISPER_SERVER_BIN},
                 {"BEXLO_LIVE_WHISPER_PORT", std::to_string(whisper_port)},
                 {"BEXLO_STT_THREADS", "1"},
                 {"BEXLO_WHISPER_MODEL", std::nullopt}};
  command.output = bexlo::process::Output::LogFile;
  command.log_file = root.dir.path() / "console.log";
  auto child = bexlo::process::Child::spawn(command);
  // The wait also ends when the child dies, so a failed start is reported at once with its console
  // output. The next assertion tells the two outcomes apart.
  ASSERT_TRUE(wait_for([&] { return get(port, "/health").has_value() || !child.running(); }, 60s))
      << read_file(root.dir.path() / "console.log");
  ASSERT_TRUE(child.running()) << read_file(root.dir.path() / "console.log");
  EXPECT_EQ(get(port, "/health")->status, 200u);
  EXPECT_EQ(get(whisper_port, "/")->status, 200u);
  // Console and file carry the same lines.
  EXPECT_THAT(read_file(root.dir.path() / "console.log"), testing::HasSubstr("[INFO] main: Servis hazır"));

  // The watchdog brings back a recogniser that died.
  const int recogniser = child_of(child.pid(), "whisper-server");
  // This must stop the test when no child was found: child_of then returns -1, and kill with -1
  // signals every process the user may signal.
  ASSERT_GT(recogniser, 0);
  ::kill(recogniser, SIGKILL);
  EXPECT_TRUE(wait_for(
      [&] {
        const int now = child_of(child.pid(), "whisper-server");
        // A new process id alone is not enough, as the restarted recogniser still has to load its
        // model; its port must answer too.
        return now > 0 && now != recogniser && get(whisper_port, "/").has_value();
      },
      60s));
  EXPECT_THAT(
      read_file(root.models().parent_path().parent_path() / "logs" / "app.log"),
      testing::HasSubstr("[WARNING] whisper_server_manager: whisper-server stopped unexpectedly (exit=signal 9); "
                         "restarting ggml-large-v3-turbo-q5_0.bin..."));
  EXPECT_EQ(get(port, "/health")->status, 200u);

  const auto ended = child.stop(20s);
  EXPECT_EQ(ended.exit_code, 0) << ended.error;
  // The recogniser is a child of the service and not of the test, so the service itself has to end
  // it.
  EXPECT_FALSE(get(whisper_port, "/")) << "the recogniser outlived the service";
}

TEST(LiveService, ExecutableEndsWithTheStartupError) {
  TempDir root;  // no models at all
  const auto fake_server = root / "whisper-server";
  bexlo::testkit::write_file(fake_server, "#!/bin/sh\nexit 0\n");
  ::chmod(fake_server.c_str(), 0755);
  bexlo::testkit::HttpFileServer hub;
  const std::string model_route = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";
  // A page where the model should be: refused by its content, and nothing
  // is left under the model's name for the next start to trust.
  hub.set(model_route, bexlo::testkit::HttpFileServer::Route::file("<html>sign in</html>" + std::string(64, ' ')));
  bexlo::process::Command command;
  command.argv = {BEXLO_LIVE_BIN, "--port", std::to_string(bexlo::testkit::free_port())};
  command.env = {{"BEXLO_LIVE_ROOT", root.path().string()},
                 {"BEXLO_LIVE_WHISPER_SERVER", fake_server.string()},
                 {"HF_ENDPOINT", hub.base_url()},
                 {"BEXLO_WHISPER_MODEL", std::nullopt}};
  command.output = bexlo::process::Output::Combined;
  command.time_limit = 60s;
  const auto model_path = root / "whisper.cpp" / "models" / "ggml-large-v3-turbo-q5_0.bin";
  const auto refused = bexlo::process::run(command);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.output, testing::HasSubstr("is not a whisper.cpp model file"));
  EXPECT_FALSE(std::filesystem::exists(model_path));

  // The same command runs again with a real model on the route. The download now succeeds, and the
  // start fails one step later, on the voice detection model that is still missing.
  hub.set(model_route, bexlo::testkit::HttpFileServer::Route::file(read_file(BEXLO_TINY_WHISPER)));
  const auto result = bexlo::process::run(command);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(model_path));
  const std::string log = read_file(root / "logs" / "app.log");
  EXPECT_THAT(log, testing::HasSubstr("Model bulunamadı, indiriliyor (ggml-large-v3-turbo-q5_0.bin)"));
  EXPECT_THAT(log, testing::HasSubstr("[ERROR] main: Konuşma algılama modeli eksik: "));
  EXPECT_THAT(result.output, testing::HasSubstr("Konuşma algılama modeli eksik"));

  command.argv = {BEXLO_LIVE_BIN, "--port", "nope"};
  // A port that is not a number gives exit code 2, apart from the 1 of a failed start.
  EXPECT_EQ(bexlo::process::run(command).exit_code, 2);
}

}  // namespace
