// worker-tts as the stack runs it: a real executable on a real Redis queue,
// speaking through the local stand-in of the online voice service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/pdf_fixtures.h"
#include "testkit/task_wait.h"
#include "testkit/worker_test.h"
#include "tts/fake_voice_service.h"

using namespace bexlo;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

class TtsWorker : public testkit::WorkerTest {
 protected:
  testkit::TempDir scratch{"bexlo-tts-scratch"};
  std::string tone = testkit::make_tone_mp3(scratch.path());
  testkit::FakeVoiceService service{tone};

  std::unique_ptr<testkit::WorkerProcess> start(Env extra = {}) {
    Env env{{"BEXLO_TTS_URL", service.url()},
            {"BEXLO_TTS_CA_FILE", service.ca_file().string()},
            {"BEXLO_TTS_STALL_SECONDS", "2"},
            {"BEXLO_TTS_TOKEN", "WORKER-TOKEN-42"}};
    for (auto& [name, value] : extra) env[name] = value;
    return start_worker("worker-tts", env);
  }
  std::string send(Json kwargs) { return sender.send("tts.process", Json::array(), std::move(kwargs), "tts_q"); }
};

TEST_F(TtsWorker, SpeaksTextAndFilesFailsBadInputClearlyAndServesOn) {
  testkit::make_pdf(input("x1.pdf"), 1, "Rapor");
  testkit::write_file(input("notes.txt"), "Bug\xC3\xBCn hava g\xC3\xBCzel.");
  testkit::write_file(input("empty.txt"), "");
  testkit::write_file(input("latin1.txt"), "G\xFCn");
  auto worker = start();

  const auto pasted = send({{"filename", nullptr}, {"voice_name", "Aria (English - Female)"}, {"raw_text", "Hello"}});
  const auto pdf = send({{"filename", "x1.pdf"}, {"voice_name", "Ahmet (Turkish - Male)"}, {"raw_text", nullptr}});
  const auto empty = send({{"filename", "empty.txt"}, {"voice_name", "Ahmet (Turkish - Male)"}, {"raw_text", nullptr}});
  const auto latin1 = send({{"filename", "latin1.txt"}, {"voice_name", "Ahmet (Turkish - Male)"}});
  const auto missing = send({{"filename", "gone.pdf"}, {"voice_name", "Ahmet (Turkish - Male)"}});
  const auto text = send({{"filename", "notes.txt"}, {"voice_name", "Denise (French - Female)"}});

  auto done = testkit::wait_for_end(store, pasted, 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  const std::string pasted_mp3 = "text_" + pasted + "_tts.mp3";
  EXPECT_EQ(done.result, (Json{{"output_file", pasted_mp3},
                               {"status", "Success"},
                               {"engine", "online"},
                               {"voice", "en-US-AriaNeural"}}));
  EXPECT_EQ(testkit::read_file(output(pasted_mp3)), tone);
  done = testkit::wait_for_end(store, pdf, 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result.at("output_file"), "x1_tts.mp3");

  const auto fails_with = [&](const std::string& id, const std::string& message) {
    const auto failed = testkit::wait_for_end(store, id, 60s);
    EXPECT_EQ(failed.state, queue::TaskState::Failure);
    EXPECT_EQ(failed.error, message);
  };
  fails_with(empty, "No text found to read.");
  fails_with(latin1, "The text file is not valid UTF-8 (byte 0xFC at position 1); save it as UTF-8 and try again.");
  fails_with(missing, "Input file not found: gone.pdf");  // its name, not where the server keeps it

  done = testkit::wait_for_end(store, text, 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result.at("voice"), "fr-FR-DeniseNeural");
  EXPECT_EQ(outputs(), (std::vector<std::string>{"notes_tts.mp3", pasted_mp3, "x1_tts.mp3"}));

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].target, HasSubstr("TrustedClientToken=WORKER-TOKEN-42&"));
  EXPECT_THAT(requests[1].ssml, HasSubstr("Rapor page 1"));
  EXPECT_THAT(requests[2].ssml, HasSubstr("Bug\xC3\xBCn hava g\xC3\xBCzel."));
  // The token is a secret of the client: it never reaches the log.
  EXPECT_THAT(worker->log(), ::testing::Not(HasSubstr("WORKER-TOKEN-42")));

  // A service that cuts the audio short fails the task and leaves no file.
  service.set_behaviour(testkit::FakeVoiceService::Behaviour::close_mid_stream);
  const auto cut = send({{"raw_text", "Yarım kalan ses"}, {"voice_name", "Ahmet (Turkish - Male)"}});
  const auto failed = testkit::wait_for_end(store, cut, 60s);
  EXPECT_EQ(failed.state, queue::TaskState::Failure);
  EXPECT_THAT(failed.error, HasSubstr("The online voice service closed the connection before the audio was complete"));
  EXPECT_EQ(testkit::read_file(output(pasted_mp3)), tone) << "the earlier file stays as it was";
  EXPECT_EQ(outputs(), (std::vector<std::string>{"notes_tts.mp3", pasted_mp3, "x1_tts.mp3"}));
  EXPECT_TRUE(worker->running());
}

// Two pasted texts sent at once: each task's output has a name of its own,
// and each holds the speech of its own text (the offline voice, so the two
// recordings differ with their texts).
TEST_F(TtsWorker, TwoPastedTextsAtOnceEachKeepTheirOwnRecording) {
  auto worker = start({{"BEXLO_TTS_OFFLINE", "1"}});
  const auto short_one = send({{"raw_text", "Bir."}, {"voice_name", "Ahmet (Turkish - Male)"}});
  const auto long_one = send({{"raw_text", "Bir, iki, üç, dört, beş, altı, yedi, sekiz, dokuz, on. Bu uzun bir metin."},
                              {"voice_name", "Ahmet (Turkish - Male)"}});
  const auto first = testkit::wait_for_end(store, short_one, 60s);
  const auto second = testkit::wait_for_end(store, long_one, 60s);
  ASSERT_EQ(first.state, queue::TaskState::Success) << first.error;
  ASSERT_EQ(second.state, queue::TaskState::Success) << second.error;
  const std::string short_mp3 = first.result.at("output_file");
  const std::string long_mp3 = second.result.at("output_file");
  EXPECT_EQ(short_mp3, "text_" + short_one + "_tts.mp3");
  EXPECT_EQ(long_mp3, "text_" + long_one + "_tts.mp3");
  EXPECT_EQ(outputs(), (std::vector<std::string>{std::min(short_mp3, long_mp3), std::max(short_mp3, long_mp3)}));
  EXPECT_GT(testkit::read_file(output(long_mp3)).size(), 2 * testkit::read_file(output(short_mp3)).size());
}

TEST_F(TtsWorker, WithTheServiceUnreachableTheOfflineVoiceSpeaks) {
  auto worker = start({{"BEXLO_TTS_URL", "wss://localhost:" + std::to_string(testkit::free_port()) + "/v1"}});
  const auto task = send({{"raw_text", "Çevrimdışı ses"}, {"voice_name", "Conrad (German - Male)"}});
  const auto done = testkit::wait_for_end(store, task, 60s);
  ASSERT_EQ(done.state, queue::TaskState::Success) << done.error;
  EXPECT_EQ(done.result, (Json{{"output_file", "text_" + task + "_tts.mp3"},
                               {"status", "Success"},
                               {"engine", "offline"},
                               {"voice", "de+m3"},
                               {"offline_reason", "unreachable"}}));
  const std::string mp3 = testkit::read_file(output("text_" + task + "_tts.mp3"));
  ASSERT_GT(mp3.size(), 1000u);
  // An MP3 starts with an ID3 tag or a frame sync.
  EXPECT_TRUE(mp3.starts_with("ID3") || (static_cast<unsigned char>(mp3[0]) == 0xFF)) << mp3.substr(0, 8);
  EXPECT_THAT(worker->log(), HasSubstr("Speaking with the offline voice instead."));
  EXPECT_TRUE(service.requests().empty());
}

}  // namespace
