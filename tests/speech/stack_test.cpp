// The transcription route through the real `bexlo` stack: upload, the
// native runtime starts worker-whisper with whisper.cpp from the build's
// dependency cache, which fetches the model into the data folder's hub
// cache from a loopback hub; the result record and the transcript download.
#include <gtest/gtest.h>
#include <signal.h>

#include "audio_fixtures.h"
#include "core/text.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(TranscribeStack, UploadTranscribeAndDownload) {
  testkit::HttpFileServer hub;
  hub.set("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin",
          testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_TINY_WHISPER)));
  BexloCommand bexlo;
  bexlo.env["HF_ENDPOINT"] = hub.base_url();
  bexlo.env["BEXLO_CPU_THREADS"] = "2";
  testkit::make_audio(bexlo.dir() / "meeting.ogg", "sine=frequency=350:duration=2", "ogg");
  testkit::write_file(bexlo.dir() / "notes.mp3", "not sound");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name, const std::string& language) {
    net::MultipartBody form;
    form.file_from_path("file", name, "audio/ogg", bexlo.dir() / name);
    form.field("audio_language", language);
    return client.run("/tasks/transcribe", form);
  };

  const Json refused = submit("notes.mp3", "Auto");
  EXPECT_EQ(refused.value("status", ""), "FAILURE") << refused.dump();
  EXPECT_NE(refused.dump().find("Transcription failed: "), std::string::npos) << refused.dump();

  const Json done = submit("meeting.ogg", "English");
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& result = done.at("result");
  EXPECT_EQ(result.at("status"), "SUCCESS");
  const std::string name = result.at("output_file");
  EXPECT_TRUE(name.size() == 36 + 4 && name.ends_with(".txt")) << "the stored name's base: " << name;

  ASSERT_TRUE(client.fetch("/outputs/" + name + "?download=true", bexlo.dir() / "transcript.txt"));
  EXPECT_EQ(result.at("full_text"), std::string(text::trim(testkit::read_file(bexlo.dir() / "transcript.txt"))));
  // The native runtime keeps the hub copy under its data folder, and the
  // temporary WAVs are gone.
  EXPECT_TRUE(std::filesystem::exists(bexlo.data_dir() / "cache" / "huggingface" / "hub" /
                                      "models--ggerganov--whisper.cpp" / "snapshots" / "main" /
                                      "ggml-large-v3-turbo-q5_0.bin"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bexlo.data_dir()))
    EXPECT_FALSE(entry.path().filename().string().ends_with("_16k.wav")) << entry.path();

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
