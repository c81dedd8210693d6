// Speech synthesis: the voice table, where the text comes from, the online
// client against a local TLS WebSocket service that plays the real
// exchange, and the offline voice with the real espeak-ng and FFmpeg.
#include "tools/tts/tts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/process.h"
#include "pdf/pdf_error.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/pdf_objects.h"
#include "testkit/temp_dir.h"
#include "tools/tts/offline_voice.h"
#include "tools/tts/text_source.h"
#include "tools/tts/voice_service.h"
#include "tools/tts/voices.h"
#include "tts/fake_voice_service.h"

namespace bexlo::tools::tts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testkit::FakeVoiceService;

std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

// Seconds of audio in an MP3, as ffprobe reads it; 0 when it reads none.
double mp3_seconds(const fs::path& file) {
  process::Command probe;
  probe.argv = {"ffprobe",
                "-v",
                "error",
                "-select_streams",
                "a:0",
                "-show_entries",
                "stream=codec_name:format=duration",
                "-of",
                "default=noprint_wrappers=1",
                file.string()};
  probe.output = process::Output::Stdout;
  probe.time_limit = 30s;
  const auto result = process::run(probe);
  if (!result.ok() || result.output.find("codec_name=mp3") == std::string::npos) return 0;
  const auto at = result.output.find("duration=");
  return at == std::string::npos ? 0 : std::stod(result.output.substr(at + 9));
}

std::string text_pdf_without_text() {
  return testkit::assemble_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
      testkit::pdf_stream("", "0 0 1 rg 20 20 100 100 re f"),
  });
}

TEST(VoiceTable, DisplayNamesGiveTheServiceVoicesAndAnyOtherNameAhmet) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Ahmet (Turkish - Male)", "tr-TR-AhmetNeural"},    {"Emel (Turkish - Female)", "tr-TR-EmelNeural"},
      {"Aria (English - Female)", "en-US-AriaNeural"},    {"Guy (English - Male)", "en-US-GuyNeural"},
      {"Klaus (German - Male)", "de-DE-KlausNeural"},     {"Conrad (German - Male)", "de-DE-ConradNeural"},
      {"Denise (French - Female)", "fr-FR-DeniseNeural"},
  };
  ASSERT_EQ(voice_table().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(voice_table()[i].display_name, expected[i].first);
    EXPECT_EQ(voice_for(expected[i].first).identifier, expected[i].second);
    // The SSML language is the identifier's own.
    EXPECT_TRUE(expected[i].second.starts_with(voice_table()[i].locale + "-")) << expected[i].second;
  }
  for (const std::string name : {"", "Maria (Spanish - Female)", "ahmet (turkish - male)", "tr-TR-EmelNeural"})
    EXPECT_EQ(voice_for(name).identifier, "tr-TR-AhmetNeural") << name;
}

TEST(TextSource, PdfPagesTextFilesAndOtherExtensions) {
  testkit::TempDir dir;
  testkit::make_pdf(dir / "report.PDF", 2, "Rapor");
  const std::string pdf = extract_text_from_file(dir / "report.PDF");
  const auto first = pdf.find("Rapor page 1");
  const auto second = pdf.find("Rapor page 2");
  ASSERT_NE(first, std::string::npos) << pdf;
  ASSERT_NE(second, std::string::npos) << pdf;
  EXPECT_LT(first, second);
  EXPECT_TRUE(pdf.ends_with("\n"));

  testkit::write_file(dir / "notes.txt", "\xEF\xBB\xBFG\xC3\xBCnayd\xC4\xB1n, d\xC3\xBCnya!\r\nSat\xC4\xB1r iki");
  EXPECT_EQ(extract_text_from_file(dir / "notes.txt"), "G\xC3\xBCnayd\xC4\xB1n, d\xC3\xBCnya!\r\nSat\xC4\xB1r iki");
  testkit::write_file(dir / "report.docx", "PK\x03\x04 a word document");
  EXPECT_EQ(extract_text_from_file(dir / "report.docx"), "");

  testkit::write_file(dir / "latin1.txt", "G\xFCnayd\xFDn");
  EXPECT_EQ(error_of([&] { extract_text_from_file(dir / "latin1.txt"); }),
            "The text file is not valid UTF-8 (byte 0xFC at position 1); save it as UTF-8 and try again.");
  testkit::write_file(dir / "fake.pdf", "this is not a PDF at all");
  EXPECT_THROW(extract_text_from_file(dir / "fake.pdf"), pdf::PdfError);
}

TEST(TextSource, SpeakableTextNeedsMoreThanUnicodeWhiteSpace) {
  EXPECT_FALSE(has_speakable_text(""));
  EXPECT_FALSE(has_speakable_text(" \n\t\r\n"));
  EXPECT_FALSE(has_speakable_text("\xC2\xA0\xE2\x80\x83\xE3\x80\x80"));  // no-break, em and ideographic spaces
  EXPECT_TRUE(has_speakable_text("  a "));
  EXPECT_EQ(speakable("a\x01"
                      "b\n\tc\x7F"
                      "d\xFF"),
            "a b\n\tc d\xEF\xBF\xBD");
}

TEST(Requests, PiecesStayUnderTheLimitCutAtSpacesAndNeverInsideACharacter) {
  // "ş" is two bytes, "&" five once escaped.
  const std::string text = "Bir iki üç dört beş altı yedi sekiz dokuz on & on bir <on iki> şşşşşşşşşşşşşşşşşşşşşş";
  const auto pieces = split_for_requests(text, 24);
  ASSERT_GT(pieces.size(), 3u);
  std::string joined;
  for (const auto& piece : pieces) {
    EXPECT_LE(xml_escape(piece).size(), 24u) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, text);
  EXPECT_EQ(pieces[0], "Bir iki üç dört beş ");
  for (std::size_t i = 0; i + 1 < pieces.size() - 1; ++i) EXPECT_TRUE(pieces[i].ends_with(" ")) << pieces[i];
  // The word longer than a piece is cut between characters.
  EXPECT_EQ(pieces.back().find_first_not_of("\xC5\x9F"), std::string::npos) << pieces.back();

  EXPECT_EQ(split_for_requests("short text", 4096), std::vector<std::string>{"short text"});
  EXPECT_EQ(split_for_requests("a                    b", 8), (std::vector<std::string>{"a       ", "     b"}));
}

TEST(Requests, SsmlEscapesTheTextAndNamesTheVoice) {
  const std::string ssml = ssml_for("5 < 6 & \"tırnak\" 'tek'", voice_for("Guy (English - Male)"));
  EXPECT_EQ(ssml,
            "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
            "<voice name='en-US-GuyNeural'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>"
            "5 &lt; 6 &amp; &quot;tırnak&quot; &apos;tek&apos;</prosody></voice></speak>");
}

class OnlineVoice : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::string tone = testkit::make_tone_mp3(dir.path());
  FakeVoiceService service{tone, 700};

  ServiceConfig config() const {
    ServiceConfig c;
    c.url = service.url();
    c.token = "TEST-TOKEN-123";
    c.origin = "chrome-extension://test";
    c.user_agent = "Bexlo test";
    c.client_version = "1-130.0.2849.68";
    c.output_format = "audio-24khz-48kbitrate-mono-mp3";
    c.ca_file = service.ca_file();
    c.stall_timeout = 2s;
    c.connect_timeout = 2s;
    return c;
  }
  fs::path out() const { return dir / "speech.mp3"; }
  bool nothing_written() const { return !fs::exists(out()) && testkit::part_files_in(dir.path()).empty(); }
};

TEST_F(OnlineVoice, AGoodExchangeWritesTheWholeMp3) {
  synthesize_online(config(), "Merhaba & hoş geldiniz", voice_for("Emel (Turkish - Female)"), out());
  EXPECT_EQ(testkit::read_file(out()), tone);
  EXPECT_TRUE(testkit::part_files_in(dir.path()).empty());

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_TRUE(request.target.starts_with(
      "/consumer/speech/synthesize/readaloud/edge/v1?TrustedClientToken=TEST-TOKEN-123&Sec-MS-GEC="))
      << request.target;
  EXPECT_THAT(request.target, HasSubstr("&Sec-MS-GEC-Version=1-130.0.2849.68&ConnectionId="));
  EXPECT_EQ(request.origin, "chrome-extension://test");
  EXPECT_THAT(request.config, HasSubstr("\r\nPath:speech.config\r\n\r\n"));
  EXPECT_THAT(request.config, HasSubstr(R"("outputFormat":"audio-24khz-48kbitrate-mono-mp3")"));
  EXPECT_TRUE(request.config.starts_with("X-Timestamp:")) << request.config;
  EXPECT_THAT(request.ssml, HasSubstr("\r\nPath:ssml\r\n\r\n<speak "));
  EXPECT_THAT(request.ssml, HasSubstr("<voice name='tr-TR-EmelNeural'>"));
  EXPECT_THAT(request.ssml, HasSubstr("Merhaba &amp; hoş geldiniz"));
}

TEST_F(OnlineVoice, LongTextGoesInPiecesWhoseAudioIsJoinedInOrder) {
  auto c = config();
  c.max_piece_bytes = 33;  // bytes: "ü" and "İ" take two
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  synthesize_online(c, "Birinci cümle burada bitiyor. İkinci cümle de burada bitiyor.", voice_for("Ahmet"), out(),
                    [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
  EXPECT_EQ(testkit::read_file(out()), tone + tone);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].ssml, HasSubstr(">Birinci cümle burada bitiyor. </prosody>"));
  EXPECT_THAT(requests[1].ssml, HasSubstr(">İkinci cümle de burada bitiyor.</prosody>"));
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {2, 2}}));
}

TEST_F(OnlineVoice, AServerThatClosesMidStreamLeavesNoMp3) {
  service.set_behaviour(FakeVoiceService::Behaviour::close_mid_stream);
  EXPECT_THAT(error_of([&] { synthesize_online(config(), "Merhaba", voice_for(""), out()); }),
              HasSubstr("The online voice service closed the connection before the audio was complete"));
  EXPECT_TRUE(nothing_written());
}

TEST_F(OnlineVoice, AStalledServerIsGivenUpAfterTheStallTime) {
  service.set_behaviour(FakeVoiceService::Behaviour::stall);
  const auto start = std::chrono::steady_clock::now();
  try {
    synthesize_online(config(), "Merhaba", voice_for(""), out());
    ADD_FAILURE() << "a stalled service must fail";
  } catch (const ServiceFailed& error) {
    EXPECT_STREQ(error.what(), "The online voice service stopped answering for 2 seconds.");
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(nothing_written());
}

TEST_F(OnlineVoice, UnreachableIsToldApartAndNoTextLeavesBeforeTheServiceIsTrusted) {
  struct Case {
    std::string what;
    std::function<void(ServiceConfig&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a refused connection",
       [](ServiceConfig& c) { c.url = "wss://localhost:" + std::to_string(testkit::free_port()) + "/v1"; },
       "cannot connect"},
      {"a certificate nobody trusts", [](ServiceConfig& c) { c.ca_file.reset(); }, "TLS handshake failed"},
      {"a certificate for another name",
       [this](ServiceConfig& c) { c.url = "wss://127.0.0.1:" + std::to_string(service.port()) + "/v1"; },
       "TLS handshake failed"},
      {"an address that is not wss", [](ServiceConfig& c) { c.url = "https://localhost/v1"; }, "wss://"},
  };
  for (const auto& test : cases) {
    auto c = config();
    test.change(c);
    try {
      synthesize_online(c, "Gizli metin", voice_for(""), out());
      ADD_FAILURE() << test.what << " must fail";
    } catch (const ServiceUnreachable& error) {
      EXPECT_THAT(error.what(), HasSubstr(test.message)) << test.what;
      EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("TEST-TOKEN-123"))) << test.what;
    }
    EXPECT_TRUE(nothing_written()) << test.what;
  }
  EXPECT_TRUE(service.requests().empty());

  service.set_behaviour(FakeVoiceService::Behaviour::refuse);
  EXPECT_THAT(error_of([&] { synthesize_online(config(), "Merhaba", voice_for(""), out()); }),
              HasSubstr("the service refused the connection with HTTP 403"));
  EXPECT_TRUE(nothing_written());
}

class SpeechTask : public ::testing::Test {
 protected:
  testkit::TempDir shared;
  std::string tone = testkit::make_tone_mp3(shared.path());
  FakeVoiceService service{tone};
  TtsSetup setup;

  void SetUp() override {
    setup.inputs = shared / "inputs";
    setup.outputs = shared / "outputs";
    fs::create_directories(setup.inputs);
    setup.service.url = service.url();
    setup.service.token = "T";
    setup.service.ca_file = service.ca_file();
    setup.service.stall_timeout = 2s;
    setup.service.connect_timeout = 2s;
    setup.offline.work_dir = shared / "work";
    fs::create_directories(setup.offline.work_dir);
  }
  fs::path output(const std::string& name) const { return setup.outputs / name; }
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    if (fs::exists(setup.outputs))
      for (const auto& entry : fs::directory_iterator(setup.outputs)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SpeechTask, PastedTextAndUploadsSpeakOnlineIntoTheirNamedFiles) {
  setup.task_id = "t1";
  const Json pasted = process_tts({std::nullopt, "Klaus (German - Male)", "Guten Tag"}, setup);
  EXPECT_EQ(pasted, (Json{{"output_file", "text_t1_tts.mp3"},
                          {"status", "Success"},
                          {"engine", "online"},
                          {"voice", "de-DE-KlausNeural"}}));
  EXPECT_EQ(testkit::read_file(output("text_t1_tts.mp3")), tone);

  testkit::make_pdf(setup.inputs / "x1.pdf", 1, "Belge");
  const Json upload = process_tts({"x1.pdf", "Unknown voice", std::nullopt}, setup);
  EXPECT_EQ(upload.at("output_file"), "x1_tts.mp3");
  EXPECT_EQ(upload.at("voice"), "tr-TR-AhmetNeural");
  EXPECT_THAT(service.requests().back().ssml, HasSubstr("Belge page 1"));
  EXPECT_EQ(outputs(), (std::vector<std::string>{"text_t1_tts.mp3", "x1_tts.mp3"}));
}

TEST_F(SpeechTask, BadInputFailsWithTheUsersMessageAndWritesNothing) {
  testkit::write_file(setup.inputs / "empty.txt", "");
  testkit::write_file(setup.inputs / "blank.txt", " \n \t\n");
  testkit::write_file(setup.inputs / "letter.docx", "PK\x03\x04");
  testkit::write_file(setup.inputs / "scan.pdf", text_pdf_without_text());
  testkit::write_file(setup.inputs / "latin1.txt", "\xE7ok");
  testkit::write_file(shared / "secret.txt", "outside the inputs folder");
  const std::string inputs = setup.inputs.string();
  const std::vector<std::pair<TtsRequest, std::string>> cases = {
      {{"missing.txt", "", std::nullopt}, "Input file not found: " + inputs + "/missing.txt"},
      {{"../secret.txt", "", std::nullopt}, "Input file not found: " + inputs + "/../secret.txt"},
      {{"empty.txt", "", std::nullopt}, "No text found to read."},
      {{"blank.txt", "", std::nullopt}, "No text found to read."},
      {{"letter.docx", "", std::nullopt}, "No text found to read."},
      {{"scan.pdf", "", std::nullopt}, "No text found to read."},
      {{std::nullopt, "", "   \n"}, "No text found to read."},
      {{std::nullopt, "", std::nullopt}, "No text found to read."},
      {{"latin1.txt", "", std::nullopt},
       "The text file is not valid UTF-8 (byte 0xE7 at position 0); save it as UTF-8 and try again."},
  };
  for (const auto& [request, message] : cases)
    EXPECT_EQ(error_of([&] { process_tts(request, setup); }), message) << request.filename.value_or("pasted");
  EXPECT_TRUE(outputs().empty());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SpeechTask, AFailureAfterTheTextWasSentIsAFailureNotTheOfflineVoice) {
  service.set_behaviour(FakeVoiceService::Behaviour::close_mid_stream);
  EXPECT_THAT(error_of([&] {
                process_tts({std::nullopt, "", "Merhaba"}, setup);
              }),
              HasSubstr("closed the connection before the audio was complete"));
  EXPECT_TRUE(outputs().empty());
}

TEST_F(SpeechTask, AnUnreachableServiceHandsOverToTheOfflineVoice) {
  setup.service.url = "wss://localhost:" + std::to_string(testkit::free_port()) + "/v1";
  setup.task_id = "t2";
  std::vector<std::string> steps;
  setup.progress = [&](const std::string& step) { steps.push_back(step); };
  const Json result = process_tts({std::nullopt, "Emel (Turkish - Female)", "Merhaba, bu çevrimdışı bir ses."}, setup);
  EXPECT_EQ(result, (Json{{"output_file", "text_t2_tts.mp3"},
                          {"status", "Success"},
                          {"engine", "offline"},
                          {"voice", "tr+f3"},
                          {"offline_reason", "unreachable"}}));
  EXPECT_GT(mp3_seconds(output("text_t2_tts.mp3")), 0.5);
  EXPECT_EQ(steps, std::vector<std::string>{"Speaking with the offline voice"});
  EXPECT_EQ(outputs(), std::vector<std::string>{"text_t2_tts.mp3"});
  EXPECT_TRUE(fs::is_empty(setup.offline.work_dir));
}

TEST_F(SpeechTask, TheOfflineSettingSpeaksEveryVoiceOfTheTableWithoutCallingTheService) {
  setup.offline_only = true;
  setup.task_id = "t3";
  for (const Voice& voice : voice_table()) {
    const Json result = process_tts({std::nullopt, voice.display_name, "Bir, iki, üç. One, two, three."}, setup);
    EXPECT_EQ(result.at("engine"), "offline");
    EXPECT_EQ(result.at("offline_reason"), "setting");
    EXPECT_EQ(result.at("voice"), voice.offline_voice);
    EXPECT_GT(mp3_seconds(output("text_t3_tts.mp3")), 0.5) << voice.display_name;
  }
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(outputs(), std::vector<std::string>{"text_t3_tts.mp3"});
  // Nothing of the offline voice's work is left behind.
  EXPECT_TRUE(fs::is_empty(setup.offline.work_dir));
}

TEST(OfflineVoice, AMissingProgramIsNamedAndLeavesNothing) {
  testkit::TempDir dir;
  OfflineVoiceConfig config;
  config.work_dir = dir.path();
  config.espeak = "espeak-ng-not-installed";
  EXPECT_THAT(error_of([&] { synthesize_offline("Merhaba", voice_for(""), dir / "a.mp3", config); }),
              HasSubstr("The offline voice needs espeak-ng-not-installed"));
  config = {};
  config.work_dir = dir.path();
  config.ffmpeg = "ffmpeg-not-installed";
  EXPECT_THAT(error_of([&] { synthesize_offline("Merhaba", voice_for(""), dir / "a.mp3", config); }),
              HasSubstr("The offline voice needs ffmpeg-not-installed"));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace bexlo::tools::tts
