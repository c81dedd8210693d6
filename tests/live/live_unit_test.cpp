// The live service's parts that need no recogniser or stream: settings, the
// thread rule, logs, the recogniser's answers and arguments, the stream
// resolver with a stand-in yt-dlp, and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "live/audio_capture.h"
#include "live/logging.h"
#include "live/service.h"
#include "live/settings.h"
#include "live/whisper_server.h"
#include "testkit/http_file_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace {

using namespace bexlo::live;
using bexlo::testkit::read_file;
using bexlo::testkit::TempDir;
using bexlo::testkit::write_file;
using testing::HasSubstr;

using bexlo::testkit::ScopedEnv;

std::filesystem::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LiveSettings, DefaultsOfTheService) {
  // The model's name can come from the environment, so the variable is cleared first; a value left
  // by the calling shell would change the path expected for whisper_model.
  ScopedEnv model("BEXLO_WHISPER_MODEL", nullptr);
  const Settings s = default_settings("/worker_code");
  EXPECT_EQ(s.startup_stream, "");
  EXPECT_EQ(s.whisper_server_host, "127.0.0.1");
  EXPECT_EQ(s.whisper_server_port, 8081);
  EXPECT_EQ(s.whisper_server_exe, "/opt/bexlo-whisper/bin/whisper-server");
  EXPECT_EQ(s.whisper_model, "/worker_code/whisper.cpp/models/ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(s.whisper_vad_model, "/worker_code/whisper.cpp/models/ggml-silero-v5.1.2.bin");
  EXPECT_EQ(s.language, "tr");
  EXPECT_EQ(s.llm_server_host, "127.0.0.1");
  EXPECT_EQ(s.llm_server_port, 8082);
  EXPECT_EQ(s.llm_server_exe, "/worker_code/llama.cpp/llama-server.exe");
  EXPECT_EQ(s.llm_model, "/worker_code/models/gemma-4-E2B-it-Q8_0.gguf");
  EXPECT_FALSE(s.llm_enabled);
  EXPECT_EQ(s.web_host, "127.0.0.1");
  EXPECT_EQ(s.web_port, 8088);
  EXPECT_EQ(s.sample_rate, 16000);
  // Each pair holds the setting's value and the number expected. A failure names the row counted
  // from 0, so "row 4" is max_backlog_sec.
  const std::vector<std::pair<double, double>> reals = {{s.initial_audio_sec, 2.5},
                                                        {s.step_sec, 0.5},
                                                        {s.inference_window_sec, 8.0},
                                                        {s.max_buffer_sec, 8.0},
                                                        {s.max_backlog_sec, 15.0},
                                                        {s.overlap_sec, 3.0},
                                                        {s.transcription_timeout_sec, 120.0},
                                                        {s.stream_reconnect_backoff_sec, 5.0},
                                                        {s.stream_url_refresh_sec, 3600.0},
                                                        {s.stream_read_timeout_sec, 15.0},
                                                        {s.decoder_stop_wait_sec, 5.0},
                                                        {s.recogniser_ready_timeout_sec, 300.0},
                                                        {s.watchdog_interval_sec, 2.0}};
  for (std::size_t i = 0; i < reals.size(); ++i) EXPECT_DOUBLE_EQ(reals[i].first, reals[i].second) << "row " << i;
  // The three folders are derived from the root given to default_settings, so a service moved to
  // another root takes its logs, transcripts and pages along.
  EXPECT_EQ(s.logs_dir(), "/worker_code/logs");
  EXPECT_EQ(s.transcripts_dir(), "/worker_code/transcripts");
  EXPECT_EQ(s.static_dir(), "/worker_code/app/static");
}

TEST(LiveSettings, EnvironmentChoosesRootModelAndAddresses) {
  ScopedEnv root("BEXLO_LIVE_ROOT", "/data/live");
  // The model variable holds a bare file name, which is joined to the models folder under the root
  // set above. The server variable below holds a whole path and is used as it stands.
  ScopedEnv model("BEXLO_WHISPER_MODEL", "ggml-small.bin");
  ScopedEnv exe("BEXLO_LIVE_WHISPER_SERVER", "/build/workers/whisper-server");
  ScopedEnv host("BEXLO_LIVE_WEB_HOST", "0.0.0.0");
  ScopedEnv read("BEXLO_LIVE_READ_TIMEOUT_SEC", "0.5");
  // A value that does not read as a number is passed over without an error: the reconnect wait
  // stays at its default of 5.0, while the valid "0.5" for the read timeout is taken.
  ScopedEnv bad("BEXLO_LIVE_RECONNECT_SEC", "soon");
  const Settings s = load_settings();
  EXPECT_EQ(s.service_root, "/data/live");
  EXPECT_EQ(s.whisper_model, "/data/live/whisper.cpp/models/ggml-small.bin");
  EXPECT_EQ(s.whisper_server_exe, "/build/workers/whisper-server");
  EXPECT_EQ(s.web_host, "0.0.0.0");
  EXPECT_DOUBLE_EQ(s.stream_read_timeout_sec, 0.5);
  EXPECT_DOUBLE_EQ(s.stream_reconnect_backoff_sec, 5.0);
}

// A whole number, with blanks around it allowed, is held between 1 and 12 whatever the processor
// count: "16" on 4 processors gives 12 and "-2" gives 1. Anything else, "4.5" included, falls back
// to the processor count held between 2 and 8, so 16 processors give 8, 6 give 6 and 1 gives 2. A
// count of 0 gives 4.
TEST(LiveSettings, RecogniserThreadRule) {
  struct Case {
    const char* value;
    unsigned processors;
    int threads;
  };
  const Case cases[] = {
      {"16", 4, 12}, {" 3 ", 16, 3}, {"0", 16, 1},     {"-2", 16, 1},   {"12", 1, 12},   {"abc", 16, 8}, {"abc", 1, 2},
      {"", 16, 8},   {"  ", 6, 6},   {nullptr, 16, 8}, {nullptr, 1, 2}, {nullptr, 0, 4}, {"4.5", 16, 8},
  };
  for (const auto& c : cases) {
    // The value may be null in this table, and a null C string must not be streamed into the
    // message, so "(unset)" is printed in its place.
    EXPECT_EQ(whisper_thread_count(c.value, c.processors), c.threads)
        << (c.value ? c.value : "(unset)") << " with " << c.processors << " processors";
  }
}

TEST(LiveLogging, LinesCarryTimeLevelAndPart) {
  TempDir dir;
  setup_logging(dir.path() / "logs");
  logger("audio_capture")->warn("bağlantı {}", 1);
  logger("main")->info("hazır");
  // The file is read right after the two calls with no flush or shutdown between them, so a logged
  // line has to be on disk by the time the call returns.
  const std::string text = read_file(dir.path() / "logs" / "app.log");
  // The level is spelled WARNING although the call is warn, and a comma stands before the
  // milliseconds. Anything that reads app.log by pattern depends on this layout.
  EXPECT_THAT(text, testing::ContainsRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} "
                                           "\\[WARNING\\] audio_capture: bağlantı 1\n"));
  EXPECT_THAT(text, HasSubstr(" [INFO] main: hazır\n"));
}

TEST(LiveLogging, ProcessLogMovesAsideAtItsBound) {
  TempDir dir;
  const auto path = dir.path() / "logs" / "whisper-server.log";
  {
    // The inner block closes this first handle before the file is opened again, so the second open
    // meets a finished file of 6 bytes.
    auto log = open_bounded_process_log(path, 100);  // creates the folder
    ASSERT_TRUE(log.is_open());
    ASSERT_EQ(::write(log.fd(), "first\n", 6), 6);
  }
  auto again = open_bounded_process_log(path, 100);  // below the bound: appended
  ASSERT_EQ(::write(again.fd(), "second\n", 7), 7);
  again.close();
  EXPECT_EQ(read_file(path), "first\nsecond\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs" / "whisper-server.log.1"));

  // An older file already holds the name that the full log will move to. The checks below show
  // that it is replaced, so one earlier log is kept and "oldest" is gone.
  write_file(dir.path() / "logs" / "whisper-server.log.1", "oldest\n");
  write_file(path, std::string(100, 'x'));  // at the bound
  // The size is tested when the log is opened, and a file exactly at the bound counts as full: 100
  // bytes with a bound of 100 move to the ".1" name, and the new log starts empty.
  auto fresh = open_bounded_process_log(path, 100);
  EXPECT_EQ(read_file(dir.path() / "logs" / "whisper-server.log.1"), std::string(100, 'x'));
  EXPECT_EQ(read_file(path), "");
  // The bound is 20 MiB, 20 * 1024 * 1024 bytes.
  EXPECT_EQ(kProcessLogBytes, 20971520u);
}

TEST(RecogniserAnswer, BoundsOfTheWindow) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::tuple<std::string, double, double>> segments;
  };
  // With a window of 8 seconds, a negative start becomes 0 and an end past the window becomes 8.
  // An end that is not after its start also becomes 8, so 3.0 to 2.0 turns into 3.0 to 8.0. A
  // start past the window is kept, which is why "f" comes out as 9.0 to 8.0. Without segments, the
  // trimmed top-level text becomes one segment over the whole window, and blank text gives none.
  const std::vector<Case> cases = {
      {"0/0 becomes the window", R"({"text":"a\n","segments":[{"text":" a","start":0,"end":0}]})", {{" a", 0.0, 8.0}}},
      {"end clipped", R"({"segments":[{"text":"b","start":1.5,"end":9.3}]})", {{"b", 1.5, 8.0}}},
      {"negative start", R"({"segments":[{"text":"c","start":-1007.3,"end":2.0}]})", {{"c", 0.0, 2.0}}},
      {"missing bounds", R"({"segments":[{"text":"d"}]})", {{"d", 0.0, 8.0}}},
      {"end before start", R"({"segments":[{"text":"e","start":3.0,"end":2.0}]})", {{"e", 3.0, 8.0}}},
      {"start past the window", R"({"segments":[{"text":"f","start":9.0,"end":9.5}]})", {{"f", 9.0, 8.0}}},
      {"text only", R"({"text":" Merhaba "})", {{"Merhaba", 0.0, 8.0}}},
      {"empty segments, text", R"({"text":" Merhaba ","segments":[]})", {{"Merhaba", 0.0, 8.0}}},
      {"empty text", R"({"text":"  "})", {}},
      {"nothing", R"({})", {}},
  };
  for (const auto& c : cases) {
    const auto result = parse_inference_answer(c.body, 8.0);
    // The count is asserted, not just expected, because the loop below indexes both lists and
    // would read past the shorter one. Segment text is compared with its leading blank, as parsing
    // keeps it.
    ASSERT_EQ(result.segments.size(), c.segments.size()) << c.name;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(result.segments[i].text, std::get<0>(c.segments[i])) << c.name;
      EXPECT_DOUBLE_EQ(result.segments[i].start, std::get<1>(c.segments[i])) << c.name;
      EXPECT_DOUBLE_EQ(result.segments[i].end, std::get<2>(c.segments[i])) << c.name;
    }
    EXPECT_EQ(result.audio_seconds, 8.0);
  }
  const auto confident = parse_inference_answer(
      R"({"segments":[{"text":" x","start":0,"end":1,"avg_logprob":-0.3,"no_speech_prob":0.9}]})", 8);
  EXPECT_DOUBLE_EQ(confident.segments[0].avg_logprob, -0.3);
  EXPECT_DOUBLE_EQ(confident.segments[0].no_speech_prob, 0.9);
  // Neither confidence field is in this answer, and both read as 0.0. A consumer therefore cannot
  // tell a missing value from a real zero. The joined text comes out without outer blanks and with
  // a single one between the parts.
  const auto plain = parse_inference_answer(R"({"segments":[{"text":" x ","start":0,"end":1}, {"text":"y"}]})", 8);
  EXPECT_DOUBLE_EQ(plain.segments[0].avg_logprob, 0.0);
  EXPECT_DOUBLE_EQ(plain.segments[0].no_speech_prob, 0.0);
  EXPECT_EQ(plain.text(), "x y");
  // "[1,2]" is valid JSON but not an object, and it is refused like the HTML page. An empty object
  // is accepted above and gives no segments, so the outer type is what decides.
  for (const char* garbage : {"<html>busy</html>", "[1,2]", ""})
    EXPECT_THROW(parse_inference_answer(garbage, 8.0), std::runtime_error) << garbage;
}

TEST(RecogniserAnswer, WavWindowOfPcm) {
  // 32000 bytes are 16000 samples of two bytes, one second at the default rate of 16000.
  const std::string pcm(32000, '\x01');
  const std::string wav = pcm16_to_wav_bytes(pcm);
  ASSERT_EQ(wav.size(), 44u + pcm.size());
  // The length 44 is passed because the literal contains zero bytes, and a string built from the
  // pointer alone would end at the first of them. "data" begins a new literal on purpose: written
  // straight after a hex escape, its letters "da" would be read as more hex digits.
  const std::string header(
      "RIFF\x24\x7d\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x80\x3e\x00\x00"
      "\x00\x7d\x00\x00\x02\x00\x10\x00"
      "data\x00\x7d\x00\x00",
      44);
  EXPECT_EQ(wav.substr(0, 44), header);
  EXPECT_EQ(wav.substr(44), pcm);
  EXPECT_DOUBLE_EQ(wav_seconds(wav), 1.0);
  // 16000 bytes are 8000 samples, which last one second only at 8000 Hz, so the duration must use
  // the rate written in the header and not the default one.
  EXPECT_DOUBLE_EQ(wav_seconds(pcm16_to_wav_bytes(std::string(16000, '\0'), 8000)), 1.0);
  EXPECT_DOUBLE_EQ(wav_seconds("not a wav"), 0.0);
  // A header cut off at 30 bytes gives 0.0 instead of an exception or a read past the end.
  EXPECT_DOUBLE_EQ(wav_seconds(wav.substr(0, 30)), 0.0);
}

TEST(RecogniserProcess, ArgumentsInOrder) {
  // The thread count is fixed here because it would otherwise follow the processors of the test
  // machine and change the value after "-t".
  ScopedEnv threads("BEXLO_STT_THREADS", "3");
  Settings s = default_settings("/srv");
  s.whisper_server_exe = "/opt/w/whisper-server";
  WhisperServerProcess process(s);
  // The process is never started, so none of these paths has to exist. The comparison is exact:
  // adding, dropping or moving an option in arguments() must be matched here.
  EXPECT_EQ(process.arguments(), (std::vector<std::string>{"/opt/w/whisper-server",
                                                           "--host",
                                                           "127.0.0.1",
                                                           "--port",
                                                           "8081",
                                                           "-m",
                                                           "/srv/whisper.cpp/models/ggml-large-v3-turbo-q5_0.bin",
                                                           "-l",
                                                           "tr",
                                                           "-t",
                                                           "3",
                                                           "-bo",
                                                           "1",
                                                           "-bs",
                                                           "1",
                                                           "-mt",
                                                           "48",
                                                           "-nf",
                                                           "-ac",
                                                           "480",
                                                           "-fa",
                                                           "-sns",
                                                           "--vad",
                                                           "-vm",
                                                           "/srv/whisper.cpp/models/ggml-silero-v5.1.2.bin",
                                                           "-vt",
                                                           "0.35",
                                                           "-vspd",
                                                           "100",
                                                           "-vsd",
                                                           "200",
                                                           "-vp",
                                                           "100"}));
  EXPECT_EQ(process.address(), "http://127.0.0.1:8081");
}

TEST(RecogniserProcess, StartChecksProgramAndModels) {
  TempDir dir;
  Settings s = default_settings(dir.path());
  s.whisper_server_exe = dir.path() / "missing-server";
  {
    WhisperServerProcess process(s);
    try {
      // The program is checked before the log path is stored. That is why ensure_ready below still
      // complains about the log path after this failed start.
      process.start(s.logs_dir() / "whisper-server.log");
      ADD_FAILURE() << "started without a program";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Whisper çalışma ortamı eksik: " + s.whisper_server_exe.string() +
                                           ". Bexlo çalışma ortamını yeniden oluşturun.");
    }
    EXPECT_THROW(process.ensure_ready(), std::runtime_error);  // never started
    // The check above already fails if nothing is thrown, so this second call needs no failure
    // line of its own and serves to read the message.
    try {
      process.ensure_ready();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "whisper-server log path is not initialized");
    }
  }

  // A missing recognition model is fetched from the hub; a missing
  // voice-activity model is an error.
  // Only a file that starts as a whisper.cpp model does gets the model's name.
  const std::string model_bytes = std::string("lmgg") + std::string(44, '\x01') + "model bytes";
  bexlo::testkit::HttpFileServer hub;
  hub.set("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
          bexlo::testkit::HttpFileServer::Route::file(model_bytes));
  // The download address is taken from HF_ENDPOINT, so the model comes from the local server above
  // and the test needs no network.
  ScopedEnv endpoint("HF_ENDPOINT", hub.base_url().c_str());
  s.whisper_server_exe = script(dir, "whisper-server", "exit 0\n");
  WhisperServerProcess process(s);
  try {
    process.start(s.logs_dir() / "whisper-server.log");
    ADD_FAILURE() << "started without a voice-activity model";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Konuşma algılama modeli eksik: " + s.whisper_vad_model.string() +
                                         ". Bexlo sistem dosyalarını yeniden çıkarın.");
  }
  // The recognition model is in place although start threw, so it is fetched before the
  // voice-activity model is checked. The throw also comes before any launch, hence no running
  // process.
  EXPECT_EQ(read_file(s.whisper_model), model_bytes);
  EXPECT_FALSE(process.is_running());
}

TEST(RecogniserProcess, ExitWhileLoadingIsReported) {
  TempDir dir;
  Settings s = default_settings(dir.path());
  std::filesystem::create_directories(s.models_dir());
  write_file(s.whisper_model, "m");
  write_file(s.whisper_vad_model, "v");
  s.whisper_server_exe = script(dir, "whisper-server", "echo \"loading $*\"\nexit 3\n");
  s.whisper_server_port = bexlo::testkit::free_port();
  WhisperServerProcess process(s);
  // start returns without waiting for the server, so the exit with code 3 shows up only in
  // wait_until_ready. The log check further down proves that the server's own output is sent to
  // that file.
  process.start(s.logs_dir() / "whisper-server.log");
  try {
    process.wait_until_ready(30);
    ADD_FAILURE() << "a dead server was taken as ready";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "whisper-server süreci beklenmedik şekilde sonlandı, log dosyasını kontrol edin.");
  }
  EXPECT_THAT(read_file(s.logs_dir() / "whisper-server.log"), HasSubstr("loading --host 127.0.0.1"));

  // A server that never opens its port is given up at the deadline.
  s.whisper_server_exe = script(dir, "silent-server", "exec sleep 30\n");
  WhisperServerProcess silent(s);
  silent.start(s.logs_dir() / "whisper-server.log");
  const auto begin = std::chrono::steady_clock::now();
  try {
    silent.wait_until_ready(1.5);
    ADD_FAILURE() << "a silent server was taken as ready";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "whisper-server zamanında hazır olmadı.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  // Running out of time does not end the process. Whoever gives up waiting still has to call stop.
  EXPECT_TRUE(silent.is_running());
  silent.stop();
  EXPECT_FALSE(silent.is_running());
}

TEST(RecogniserProcess, ServerThatClosedItsPortIsWaitedForAndRestarted) {
  // A stand-in server that, once told to, closes its port and only ends half
  // a second later, as a killed process does in a short form.
  TempDir dir;
  Settings s = default_settings(dir.path());
  std::filesystem::create_directories(s.models_dir());
  write_file(s.whisper_model, "m");
  write_file(s.whisper_vad_model, "v");
  s.whisper_server_port = bexlo::testkit::free_port();
  // The quoted 'EOF' keeps the shell from expanding the Python text, and the port is read from the
  // real argument list. The trigger file is removed only after the port is closed, so its absence
  // tells the test that the moment has come. It also keeps the restarted copy, which runs the same
  // script, from closing its port in turn.
  s.whisper_server_exe = script(dir, "whisper-server",
                                "exec /usr/bin/python3 - \"$@\" <<'EOF'\n"
                                "import http.server, os, sys, threading, time\n"
                                "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
                                "class Ok(http.server.BaseHTTPRequestHandler):\n"
                                "    def do_GET(self):\n"
                                "        self.send_response(200); self.end_headers()\n"
                                "    def log_message(self, *args): pass\n"
                                "server = http.server.HTTPServer(('127.0.0.1', port), Ok)\n"
                                "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
                                "trigger = '" +
                                    (dir / "close").string() +
                                    "'\n"
                                    "while not os.path.exists(trigger): time.sleep(0.02)\n"
                                    "server.shutdown(); server.server_close(); os.remove(trigger); time.sleep(0.5)\n"
                                    "EOF\n");
  WhisperServerProcess process(s);
  process.start(s.logs_dir() / "whisper-server.log");
  process.wait_until_ready(30);
  const int first = process.pid();
  write_file(dir / "close", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(dir / "close") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(process.is_running()) << "the stand-in ended too early for the case";
  // At this point the process still counts as running but nothing answers on its port.
  // ensure_ready must not settle for the live pid; it waits for the old process to end and starts
  // another, as the changed pid shows.
  process.ensure_ready();
  EXPECT_NE(process.pid(), first);
  EXPECT_TRUE(process.is_running());
  process.stop();
}

TEST(StreamResolver, AddressesAndTheResolverProgram) {
  TempDir dir;
  Settings s = default_settings(dir.path());
  // No program exists at this path, so an address that wrongly went to the resolver would fail in
  // the two loops below.
  s.resolver_program = (dir / "never-run").string();

  for (const char* bad : {"ftp://example.org/a.mp3", "example.org/live", "", "file:///etc/passwd", "javascript:x"}) {
    try {
      resolve_stream_url(bad, s);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kInvalidStreamAddress) << bad;
    }
  }
  // Direct media addresses, in any letter case, are played as they are.
  for (const char* direct :
       {"http://127.0.0.1:1/live/INDEX.M3U8", "https://radio.example/stream.Mp3?token=a.b",
        "HTTP://radio.example/a.wav#x", "https://radio.example/a.aac", "https://r.example/x.ogg"}) {
    // The ending is looked for in the path alone, without query or fragment:
    // "stream.Mp3?token=a.b" counts as mp3 despite the later dot. The address comes back
    // unchanged, letter case included, and still gets a time of resolving.
    const auto resolved = resolve_stream_url(direct, s);
    EXPECT_EQ(resolved.url, direct);
    EXPECT_GT(resolved.resolved_at, 0.0);
  }

  // Other pages go through yt-dlp, found on PATH, with the fixed options.
  s.resolver_program = "yt-dlp";
  const std::string path = dir.path().string() + ":" + std::getenv("PATH");
  ScopedEnv on_path("PATH", path.c_str());
  script(dir, "yt-dlp",
         "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
         "echo '{\"url\": \"https://cdn.example/a.m3u8\", \"formats\": []}'\n");
  EXPECT_EQ(resolve_stream_url("https://video.example/watch?v=1", s).url, "https://cdn.example/a.m3u8");
  // The "--" before the address ends the options, so an address that starts with a dash cannot be
  // taken for one.
  EXPECT_EQ(read_file(dir / "args"),
            "--quiet\n--no-warnings\n--format\nbestaudio/best\n--no-playlist\n--socket-timeout\n15\n--retries\n2\n"
            "--dump-single-json\n--skip-download\n--\nhttps://video.example/watch?v=1\n");

  struct Case {
    const char* name;
    std::string body;
    std::string url_or_error;
  };
  // Formats whose acodec is "none" are skipped and the last of the others wins, so "u2" is chosen
  // over both "u1" and the later "v".
  const std::vector<Case> cases = {
      {"last audio format",
       R"(echo '{"formats":[{"acodec":"opus","url":"u1"},{"acodec":"mp4a","url":"u2"},{"acodec":"none","url":"v"}]}')",
       "u2"},
      {"no audio format", R"(echo '{"formats":[{"acodec":"none","url":"v"}]}')", "Ses formatı bulunamadı (yt-dlp)"},
      {"failing", "echo 'ERROR: Unsupported URL: https://video.example/watch?v=1' >&2\nexit 1",
       "ERROR: Unsupported URL"},
      {"garbage", "echo 'not json'", "yt-dlp gave an unreadable answer"},
  };
  for (const auto& c : cases) {
    script(dir, "yt-dlp", c.body + "\n");
    try {
      // One field serves both outcomes: a success is compared with it as the address, and a thrown
      // error must contain it. A case meant to fail that returned an address would not match its
      // message and would be reported here.
      EXPECT_EQ(resolve_stream_url("https://video.example/watch?v=1", s).url, c.url_or_error) << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.url_or_error)) << c.name;
    }
  }

  // A failed run's message is its error line alone: not the "null" its JSON
  // answer prints, nor its warnings.
  script(dir, "yt-dlp",
         "echo 'WARNING: [generic] Falling back on generic information extractor' >&2\n"
         "echo 'ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found' >&2\n"
         "echo null\nexit 1\n");
  try {
    resolve_stream_url("https://video.example/watch?v=1", s);
    ADD_FAILURE() << "a failed resolver gave an address";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ERROR: [generic] Unable to download webpage: HTTP Error 404: Not Found");
  }

  // A resolver that hangs is given up at its time limit.
  script(dir, "yt-dlp", "exec sleep 30\n");
  // The script uses exec, so the sleep takes the shell's place and no child is left behind when
  // the resolver is ended. Half a second against a sleep of 30 leaves the 10 second check below
  // plenty of room.
  s.resolver_timeout_sec = 0.5;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_THROW(resolve_stream_url("https://video.example/watch?v=1", s), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
}

TEST(StreamResolver, ErrorLineOfAFailedRun) {
  // The last line starting with "ERROR:" wins over earlier ones and over warnings. Without one, a
  // plain line is used with its outer blanks removed, while "null" and JSON text are dropped,
  // which can leave nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"ERROR: Unsupported URL: x\nnull\n", "ERROR: Unsupported URL: x"},
      {"WARNING: a\nERROR: first\nERROR: second\nnull", "ERROR: second"},
      {"  something went wrong  \nnull\n", "something went wrong"},
      {"null\n\n", ""},
      {"{\"partial\": true}\n", ""},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(resolver_error_line(output), line) << output;
  // The line is 607 characters long and is cut to 500, so a resolver's output cannot make a
  // message of unlimited length.
  EXPECT_EQ(resolver_error_line("ERROR: " + std::string(600, 'x')).size(), 500u);
}

TEST(StreamDecoder, CommandInOrder) {
  // ffmpeg applies options to the input or output that follows them, so the reconnect options and
  // "-re" must stay before "-i", and the sample format after it. The output is mono 16-bit PCM on
  // standard output, the layout that pcm16_to_wav_bytes wraps.
  EXPECT_EQ(decoder_command("ffmpeg", "https://cdn.example/a.m3u8", 16000),
            (std::vector<std::string>{"ffmpeg", "-loglevel", "error", "-reconnect", "1", "-reconnect_delay_max", "5",
                                      "-re", "-i", "https://cdn.example/a.m3u8", "-vn", "-ac", "1", "-ar", "16000",
                                      "-f", "s16le", "pipe:1"}));
}

TEST(LiveCommandLine, PortAndStartupStream) {
  // The arguments are taken by value because argv needs writable characters. They are gone once
  // the lambda returns, so the parsed result must own its text.
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
  };
  const auto plain = parse({"bexlo-live"});
  ASSERT_TRUE(plain);
  // A port that was not given stays unset instead of becoming 0, so a caller can tell it apart
  // from a chosen one.
  EXPECT_FALSE(plain->port);
  EXPECT_EQ(plain->stream, "");
  const auto full = parse({"bexlo-live", "--port", "8189", "https://radio.example/a.mp3"});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->port, 8189);
  EXPECT_EQ(full->stream, "https://radio.example/a.mp3");
  EXPECT_THROW(parse({"bexlo-live", "--port", "http"}), std::invalid_argument);
  // 70000 is a number but lies above 65535, the highest TCP port, and it is refused with the same
  // exception type as "http" and as a second stream address.
  EXPECT_THROW(parse({"bexlo-live", "--port", "70000"}), std::invalid_argument);
  EXPECT_THROW(parse({"bexlo-live", "a", "b"}), std::invalid_argument);
}

}  // namespace
