// The speech route through the real `bexlo` stack: the form is posted, the
// native runtime starts worker-tts, which speaks through the local stand-in
// of the online voice service; the record names the voice and the MP3 is
// served.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/pdf_fixtures.h"
#include "tts/fake_voice_service.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(TtsStack, PastedTextAndAPdfBecomeServedMp3s) {
  testkit::TempDir scratch{"bexlo-tts-stack"};
  const std::string tone = testkit::make_tone_mp3(scratch.path());
  testkit::FakeVoiceService service{tone};
  BexloCommand bexlo;
  bexlo.env["BEXLO_TTS_URL"] = service.url();
  bexlo.env["BEXLO_TTS_CA_FILE"] = service.ca_file().string();
  bexlo.env["BEXLO_TTS_STALL_SECONDS"] = "5";
  testkit::make_pdf(bexlo.dir() / "rapor.pdf", 2, "Rapor");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient client(bexlo.port());

  net::MultipartBody pasted;
  pasted.field("text", "Good morning");
  pasted.field("voice_name", "Guy (English - Male)");
  const Json spoken = client.run("/tasks/tts", pasted);
  ASSERT_EQ(spoken.value("status", ""), "SUCCESS") << spoken.dump();
  const std::string spoken_mp3 = "text_" + spoken.value("task_id", "") + "_tts.mp3";
  EXPECT_EQ(spoken.at("result"), (Json{{"output_file", spoken_mp3},
                                       {"status", "Success"},
                                       {"engine", "online"},
                                       {"voice", "en-US-GuyNeural"}}));
  ASSERT_TRUE(client.fetch("/outputs/" + spoken_mp3, bexlo.dir() / "got.mp3"));
  EXPECT_EQ(testkit::read_file(bexlo.dir() / "got.mp3"), tone);

  // Without a voice the route's default speaks.
  net::MultipartBody upload;
  upload.file_from_path("file", "rapor.pdf", "application/pdf", bexlo.dir() / "rapor.pdf");
  const Json read = client.run("/tasks/tts", upload);
  ASSERT_EQ(read.value("status", ""), "SUCCESS") << read.dump();
  const std::string name = read.at("result").at("output_file");
  EXPECT_TRUE(name.ends_with("_tts.mp3")) << name;
  EXPECT_EQ(read.at("result").at("voice"), "tr-TR-AhmetNeural");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].ssml, ::testing::HasSubstr("Rapor page 2"));
  ASSERT_TRUE(client.fetch("/outputs/" + name, bexlo.dir() / "read.mp3"));

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
