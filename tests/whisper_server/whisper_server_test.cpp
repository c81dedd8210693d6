// Our whisper-server program against the tiny model fixtures: start-up,
// the /inference answers and its options; and its WAV reader.
#include "live/whisper_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "net/client.h"
#include "net/multipart_body.h"
#include "testkit/temp_dir.h"
#include "whisper_server/options.h"
#include "whisper_server/wav.h"

namespace {

using namespace std::chrono_literals;
using bexlo::Json;
using bexlo::testkit::TempDir;
namespace net = bexlo::net;
namespace process = bexlo::process;
namespace ws = bexlo::whisper_server;

// A tone of `seconds` as 16-bit PCM at `rate` with `channels`.
std::string tone_pcm(double seconds, int rate = 16000, int channels = 1) {
  std::string pcm;
  // Half a second at 16000 gives 8000 frames, which is 16000 bytes for one channel.
  const int frames = static_cast<int>(seconds * rate);
  for (int i = 0; i < frames; ++i) {
    const auto value = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate));
    // Each channel gets the same value, so mixing a stereo tone down must give the mono tone
    // again.
    for (int c = 0; c < channels; ++c) pcm.append(reinterpret_cast<const char*>(&value), 2);
  }
  return pcm;
}

// Writes the plain 44-byte header followed by the data. The arguments are not checked, which lets
// the refusal tests ask for zero channels or 12-bit samples.
std::string wav_of(const std::string& data, int format, int channels, int rate, int bits) {
  std::string out = "RIFF";
  // Writes the lowest n bytes of v, lowest first, as WAV needs: put(16, 4) gives 10 00 00 00 in
  // hex.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format block and 8
  // for the data header make 36, plus the data.
  put(36 + data.size(), 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(format, 2);
  put(channels, 2);
  put(rate, 4);
  // Bytes per second, then bytes per frame: 16-bit mono at 16000 gives 32000 and 2.
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  out += "data";
  put(data.size(), 4);
  return out + data;
}

// Any status below 500 counts as an answer, even a 404, because only reachability matters here. A
// refused connection or a timeout arrives as ClientError and means not yet.
bool answers(int port) {
  try {
    net::ClientRequest request;
    request.port = static_cast<std::uint16_t>(port);
    request.timeout = 2s;
    return net::http_request(request).status < 500;
  } catch (const net::ClientError&) {
    return false;
  }
}

// Runs one server process for the length of a test, on its own free port and with its own log
// file. The constructor normally returns once the port answers, and the destructor stops the
// process.
class Server {
 public:
  explicit Server(std::vector<std::string> options, const std::string& model = BEXLO_TINY_WHISPER, bool wait = true)
      : port_(bexlo::testkit::free_port()) {
    process::Command command;
    command.argv = {BEXLO_WHISPER_SERVER_BIN, "--port", std::to_string(port_), "-m", model, "-t", "1"};
    // The test's options come after the fixed ones, which keep the server to one thread and give
    // it the model.
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    command.output = process::Output::LogFile;
    command.log_file = log_dir_ / "server.log";
    child_ = process::Child::spawn(command);
    // Passing false hands the waiting to the test, which must then call wait_ready before sending
    // audio.
    if (wait) wait_ready();
  }
  // Runs before the members are destroyed, so the process is stopped while the folder holding its
  // log still exists.
  ~Server() { child_.stop(2s); }

  // FAIL returns from the function it is in and works only where the return type is void, so this
  // loop cannot sit in the constructor. The failure is recorded, but the caller carries on.
  void wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!answers(port_)) {
      // Checked on each round so that a server that died at start-up is reported at once with its
      // log, not after 60 seconds.
      if (!child_.running()) FAIL() << "whisper-server ended: " << bexlo::testkit::read_file(log_dir_ / "server.log");
      if (std::chrono::steady_clock::now() > deadline) FAIL() << "whisper-server not ready in 60 s";
      std::this_thread::sleep_for(50ms);
    }
  }

  // Sends the audio as the form part named "file" and each pair as a plain field. The status is
  // left to the caller, since refusals are tested through here too.
  net::ClientResponse inference(const std::string& wav,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    net::MultipartBody form;
    form.file("file", "audio.wav", "audio/wav", wav);
    for (const auto& [name, value] : fields) form.field(name, value);
    net::ClientRequest request;
    request.method = net::http::verb::post;
    request.port = static_cast<std::uint16_t>(port_);
    request.target = "/inference";
    request.timeout = 180s;  // the tiny model takes well under a second, but test machines are shared
    return net::http_request(request, form);
  }

  int port() const { return port_; }
  process::Child& child() { return child_; }
  std::string log() const { return bexlo::testkit::read_file(log_dir_ / "server.log"); }

 private:
  // Declared before the child so that it is destroyed after it; the log file lives in this folder.
  TempDir log_dir_;
  int port_;
  process::Child child_;
};

const std::string& window_wav() {
  // Built on first use and shared by the tests: 8 seconds at 16000 are 128000 samples.
  static const std::string wav = bexlo::live::pcm16_to_wav_bytes(tone_pcm(8.0));
  return wav;
}

// Returns the names in document order. The order checks depend on Json keeping that order: a
// sorted object would list "segments" before "text".
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> names;
  for (const auto& item : object.items()) names.push_back(item.key());
  return names;
}

TEST(WhisperServer, PortOpensOnlyOnceTheModelIsLoaded) {
  // The model arrives through a pipe, so loading lasts until the test writes it.
  TempDir dir;
  const auto pipe = dir / "model.bin";
  // Opening a pipe for reading blocks until a writer opens it, and reading goes on until the
  // writer closes. That holds the server in model loading for as long as the test wants.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Must not wait here: the model is only written further down, so waiting would run into the
  // 60-second limit.
  Server server({"-nf"}, pipe.string(), false);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(answers(server.port())) << "the port is open while the model loads";
    // A server that had ended would not answer either, so without this check the line above could
    // pass for the wrong reason.
    ASSERT_TRUE(server.child().running()) << server.log();
    std::this_thread::sleep_for(30ms);
  }
  {
    // The inner block closes the writer at its end. Without that the reader would see no end of
    // file and loading might not finish.
    std::ofstream writer(pipe, std::ios::binary);
    writer << bexlo::testkit::read_file(BEXLO_TINY_WHISPER);
  }
  server.wait_ready();
  EXPECT_EQ(server.inference(window_wav(), {{"response_format", "json"}}).status, 200u);
}

TEST(WhisperServer, CompactJsonHasTheFixedMembersInOrder) {
  Server server({"-nf"});
  const auto response =
      server.inference(window_wav(), {{"language", "tr"}, {"response_format", "json"}, {"no_timestamps", "true"}});
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_THAT(response.header("Content-Type"), testing::HasSubstr("application/json"));
  const Json answer = Json::parse(response.body);
  ASSERT_EQ(keys(answer), (std::vector<std::string>{"text", "segments"}));
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(answer["segments"].empty());
  std::string joined;
  for (const auto& segment : answer["segments"]) {
    ASSERT_EQ(keys(segment), (std::vector<std::string>{"text", "start", "end", "avg_logprob", "no_speech_prob"}));
    EXPECT_TRUE(segment["start"].is_number() && segment["end"].is_number());
    // The fixture's segments hold text tokens, so the mean is a real log probability.
    EXPECT_LT(segment["avg_logprob"].get<double>(), 0.0);
    EXPECT_NE(segment["avg_logprob"].get<double>(), -10.0);
    EXPECT_GE(segment["no_speech_prob"].get<double>(), 0.0);
    EXPECT_LE(segment["no_speech_prob"].get<double>(), 1.0);
    joined += segment["text"].get<std::string>() + "\n";
  }
  // The top-level text is the segment texts in order, each followed by a newline.
  EXPECT_EQ(answer["text"], joined);

  // The mean is over the text tokens that the verbose answer lists.
  const Json verbose = Json::parse(
      server
          .inference(window_wav(), {{"language", "tr"}, {"response_format", "verbose_json"}, {"no_timestamps", "true"}})
          .body);
  // Needed before the first segments are compared, and it also shows that both formats cut the
  // audio alike.
  ASSERT_EQ(verbose["segments"].size(), answer["segments"].size());
  // (Threads add in varying order, so the figures agree closely, not exactly.)
  EXPECT_NEAR(verbose["segments"][0]["avg_logprob"].get<double>(), answer["segments"][0]["avg_logprob"].get<double>(),
              1e-3);

  // Unknown formats are answered as json.
  for (const char* format : {"weird", ""}) {
    const auto other =
        server.inference(window_wav(), {{"language", "tr"}, {"response_format", format}, {"no_timestamps", "true"}});
    EXPECT_EQ(other.status, 200u);
    EXPECT_THAT(other.header("Content-Type"), testing::HasSubstr("application/json"));
    const Json same = Json::parse(other.body);
    EXPECT_EQ(keys(same), keys(answer)) << format;
    EXPECT_EQ(same["text"], answer["text"]) << format;
    ASSERT_EQ(same["segments"].size(), answer["segments"].size()) << format;
    EXPECT_EQ(keys(same["segments"][0]), keys(answer["segments"][0])) << format;
  }
}

TEST(WhisperServer, MaxTokensBoundsEverySegment) {
  // The two servers differ only in the limit of 3 tokens, so a difference in segment length comes
  // from that option.
  Server unlimited({"-nf"});
  Server limited({"-nf", "-mt", "3"});
  auto tokens = [](Server& server) {
    const Json answer = Json::parse(
        server.inference(window_wav(), {{"response_format", "verbose_json"}, {"no_timestamps", "true"}}).body);
    std::vector<std::size_t> counts;
    for (const auto& segment : answer["segments"]) counts.push_back(segment["tokens"].size());
    return counts;
  };
  const auto free_run = tokens(unlimited);
  ASSERT_FALSE(free_run.empty());
  // Guards the test itself: if the unlimited run gave short segments anyway, the bound below would
  // hold without the option doing anything.
  ASSERT_GT(free_run[0], 10u) << "the fixture no longer repeats tokens: the limit cannot be seen";
  const auto bounded = tokens(limited);
  // The loop that follows would pass on an empty list, so there must be segments to measure.
  ASSERT_FALSE(bounded.empty());
  // whisper.cpp closes a segment within one token of the limit.
  for (auto count : bounded) EXPECT_LE(count, 4u);
}

TEST(WhisperServer, HelpNamesEveryOptionTheServiceUses) {
  process::Command command;
  command.argv = {BEXLO_WHISPER_SERVER_BIN, "--help"};
  command.output = process::Output::Stdout;
  const auto result = process::run(command);
  ASSERT_TRUE(result.ok()) << result.error;
  // The spaces in the pattern match runs of padding, so the column layout of the help may change
  // while the wording may not.
  EXPECT_THAT(result.output,
              testing::ContainsRegex("-mt, *--max-tokens N +maximum tokens per segment \\(0 - no limit\\)"));
  // The trailing comma or space ends the name: "--vad " cannot be satisfied by a longer option
  // that merely begins with --vad.
  for (const char* option : {"--host", "--port", "-m,", "-l,", "-t,", "-bo,", "-bs,", "-nf,", "-ac,", "-fa,", "-sns,",
                             "--vad ", "-vm,", "-vt,", "-vspd,", "-vsd,", "-vp,"})
    EXPECT_THAT(result.output, testing::HasSubstr(option));

  // Every option of the live service's command line is accepted.
  const auto options = ws::parse_options({"--host", "127.0.0.1", "--port", "8081", "-m",   "m.bin", "-l",  "tr",
                                          "-t",     "4",         "-bo",    "1",    "-bs",  "1",     "-mt", "48",
                                          "-nf",    "-ac",       "480",    "-fa",  "-sns", "--vad", "-vm", "v.bin",
                                          "-vt",    "0.35",      "-vspd",  "100",  "-vsd", "200",   "-vp", "100"});
  // The result is dereferenced below, so an empty one has to end the test here.
  ASSERT_TRUE(options);
  EXPECT_EQ(options->max_tokens, 48);
  EXPECT_EQ(options->beam_size, 1);
  EXPECT_EQ(options->audio_ctx, 480);
  EXPECT_TRUE(options->no_fallback && options->flash_attn && options->suppress_nst && options->vad);
  EXPECT_FLOAT_EQ(options->vad_threshold, 0.35f);
  EXPECT_EQ(options->vad_min_speech_ms, 100);
  EXPECT_EQ(options->vad_min_silence_ms, 200);
  EXPECT_EQ(options->vad_speech_pad_ms, 100);
  // Three kinds of bad usage: a value missing at the end, an unknown option, and text where a
  // number is needed.
  EXPECT_THROW(ws::parse_options({"-mt"}), ws::UsageError);
  EXPECT_THROW(ws::parse_options({"--bogus"}), ws::UsageError);
  EXPECT_THROW(ws::parse_options({"-t", "x"}), ws::UsageError);
}

TEST(WhisperServer, VoiceActivityModelIsUsedAndCheckedAtStart) {
  Server server({"-nf", "--vad", "-vm", BEXLO_TINY_VAD, "-vt", "0.35", "-vspd", "100", "-vsd", "200", "-vp", "100"});
  const auto response = server.inference(window_wav(), {{"response_format", "json"}, {"no_timestamps", "true"}});
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_FALSE(Json::parse(response.body)["segments"].empty());
  // Segments alone would also come back without voice detection, so the log is searched for a sign
  // that it took part.
  EXPECT_THAT(server.log(), testing::HasSubstr("VAD"));

  TempDir dir;
  bexlo::testkit::write_file(dir / "bad-vad.bin", "not a model");
  process::Command command;
  // This program is expected to end by itself during start-up. The time limit keeps the test from
  // hanging if it were to start serving instead.
  command.argv = {BEXLO_WHISPER_SERVER_BIN,      "-m", BEXLO_TINY_WHISPER, "--port", "0", "--vad", "-vm",
                  (dir / "bad-vad.bin").string()};
  // Captures both output streams, so the message is found whichever one it is written to.
  command.output = process::Output::Combined;
  command.time_limit = 60s;
  const auto result = process::run(command);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.output, testing::HasSubstr("cannot load the voice-activity model"));
}

TEST(WhisperServer, RefusesRequestsWithoutAReadableWav) {
  Server server({"-nf"});
  EXPECT_TRUE(answers(server.port()));
  // The upload is well formed and only its content is wrong, so the refusal comes from the WAV
  // reader and carries its message.
  const auto garbage = server.inference("this is not audio", {});
  EXPECT_EQ(garbage.status, 400u);
  EXPECT_THAT(Json::parse(garbage.body)["error"].get<std::string>(), testing::HasSubstr("not a WAV file"));

  // Built by hand because the inference helper always attaches a file, and this request must have
  // none.
  net::MultipartBody form;
  form.field("response_format", "json");
  net::ClientRequest request;
  request.method = net::http::verb::post;
  request.port = static_cast<std::uint16_t>(server.port());
  request.target = "/inference";
  const auto missing = net::http_request(request, form);
  EXPECT_EQ(missing.status, 400u);
  // The server still serves after refusals.
  EXPECT_EQ(server.inference(window_wav(), {}).status, 200u);
}

TEST(WavReader, LayoutsBecomeSixteenKilohertzMono) {
  const std::string mono = tone_pcm(0.5);
  const auto reference = ws::decode_wav(wav_of(mono, 1, 1, 16000, 16));
  ASSERT_EQ(reference.size(), 8000u);
  // The second sample of the tone is about 0.042. The tolerance of 1e-4 leaves room for rounding
  // to a 16-bit integer, where one step is about 3e-5.
  EXPECT_NEAR(reference[1], 8000 * std::sin(2 * M_PI * 440.0 / 16000) / 32768.0, 1e-4);

  struct Case {
    const char* name;
    std::string wav;
    std::size_t frames;
  };
  std::string floats;
  for (float v : {0.5f, -0.25f, 1.0f, 0.0f}) floats.append(reinterpret_cast<const char*>(&v), 4);
  // Frame counts at 16000 per second. At 8 kHz, 4000 input frames have 3999 gaps between them, and
  // two steps per gap plus the first frame give 7999. At 48 kHz, 24000 frames shrink to 8000.
  // Eight-bit samples are unsigned with 0x80 as silence, and their string needs an explicit length
  // because it contains a zero byte.
  const std::vector<Case> cases = {
      {"stereo is mixed", wav_of(tone_pcm(0.5, 16000, 2), 1, 2, 16000, 16), 8000},
      {"8 kHz is converted", wav_of(tone_pcm(0.5, 8000), 1, 1, 8000, 16), 7999},
      {"48 kHz is converted", wav_of(tone_pcm(0.5, 48000), 1, 1, 48000, 16), 8000},
      {"float samples", wav_of(floats, 3, 1, 16000, 32), 4},
      {"8-bit samples", wav_of(std::string("\x80\xff\x00", 3), 1, 1, 16000, 8), 3},
  };
  for (const auto& c : cases) {
    const auto samples = ws::decode_wav(c.wav);
    EXPECT_EQ(samples.size(), c.frames) << c.name;
    // Decoded samples stay within -1 and 1 whatever the source format was.
    for (float s : samples) ASSERT_LE(std::fabs(s), 1.0f) << c.name;
  }
  // Mixing two equal channels keeps the signal.
  EXPECT_NEAR(ws::decode_wav(cases[0].wav)[1], reference[1], 1e-6);
  // The index refers to the position in the list above, here the float case, so inserting a case
  // earlier would shift it.
  EXPECT_FLOAT_EQ(ws::decode_wav(cases[3].wav)[1], -0.25f);
  EXPECT_FLOAT_EQ(ws::decode_wav(cases[4].wav)[0], 0.0f);
  // A data block longer than the file (a streamed header) reads what is there.
  std::string cut = wav_of(mono, 1, 1, 16000, 16);
  // Removes 1000 bytes, or 500 samples of 2 bytes, while the header still announces the full size:
  // 8000 - 500 = 7500.
  cut.resize(cut.size() - 1000);
  EXPECT_EQ(ws::decode_wav(cut).size(), 7500u);

  // Pairs a file with part of the message it must cause. The second one needs an explicit length
  // because of its zero bytes; it is a 12-byte RIFF header with nothing after it. The last three
  // have a full header with one unsuitable value: the encoding, the sample size or the channel
  // count.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "not a WAV file"},
      {std::string("RIFF\x04\x00\x00\x00WAVE", 12), "no data block"},
      {wav_of(mono, 2, 1, 16000, 4), "unsupported WAV encoding 2"},
      {wav_of(mono, 1, 1, 16000, 12), "unsupported WAV sample size"},
      {wav_of(mono, 1, 0, 16000, 16), "inconsistent"},
  };
  for (const auto& [wav, message] : refused) {
    try {
      ws::decode_wav(wav);
      // Records the failure without leaving the loop, so the remaining files are still tried.
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ws::WavError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(message));
    }
  }
}

}  // namespace
