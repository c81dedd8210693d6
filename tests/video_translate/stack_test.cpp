// The video translation route through the real `bexlo` stack: upload, the
// native runtime starts worker-video-translate, which fetches the
// random-weight Qwen2 fixture as its 7B model from a loopback hub and runs
// it on llama.cpp. The recogniser is the stand-in that writes chosen
// subtitles; random weights say nothing sensible, so the test proves the
// path (record, files, archive), not the words.
#include <gtest/gtest.h>
#include <signal.h>

#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;
namespace fs = std::filesystem;

const std::string kRepo = "/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/";

void make_clip(const fs::path& clip) {
  process::Command command;
  command.argv = {"ffmpeg",     "-v",      "error",   "-y",
                  "-f",         "lavfi",   "-i",      "testsrc=size=96x64:rate=10:duration=1",
                  "-f",         "lavfi",   "-i",      "sine=frequency=300:duration=1",
                  "-c:v",       "libx264", "-preset", "ultrafast",
                  "-pix_fmt",   "yuv420p", "-c:a",    "aac",
                  clip.string()};
  command.time_limit = 120s;
  const auto ran = process::run(command);
  ASSERT_TRUE(ran.ok()) << ran.output;
}

TEST(VideoTranslateStack, UploadTranslateAndDownloadTheArchive) {
  testkit::HttpFileServer hub;
  const std::string model = testkit::read_file(BEXLO_CLOSING_GGUF);
  hub.set(kRepo + "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", testkit::HttpFileServer::Route::file(model));
  hub.set(kRepo + "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf",
          // Only its GGUF header is read: the first file holds the whole model.
          testkit::HttpFileServer::Route::file("GGUF" + std::string(20, '\0') + "the second split file"));
  testkit::TempDir speech{"bexlo-vt-speech"};
  fs::create_directories(speech / "bin");
  fs::copy_file(FAKE_WHISPER_CLI, speech / "bin" / "whisper-cli");
  testkit::write_file(speech / "ggml-large-v3-turbo-q5_0.bin", "stand-in model");
  testkit::write_file(speech / "any.srt",
                      "1\n00:00:00,000 --> 00:00:00,500\nGood morning.\n\n2\n00:00:00,500 --> 00:00:01,000\nBye.\n");

  BexloCommand bexlo;
  bexlo.env["HF_ENDPOINT"] = hub.base_url();
  bexlo.env["HF_HOME"] = std::nullopt;
  bexlo.env["BEXLO_WHISPER_BIN"] = (speech / "bin").string();
  bexlo.env["BEXLO_WHISPER_DIR"] = speech.path().string();
  bexlo.env["BEXLO_SPEECH_MODELS"] = speech.path().string();
  bexlo.env["FAKE_WHISPER_SRTS"] = speech.path().string();
  bexlo.env["FAKE_WHISPER_LOG"] = "whisper_full_with_state: auto-detected language: en (p = 0.99)";
  make_clip(bexlo.dir() / "talk.mp4");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  net::MultipartBody form;
  form.file_from_path("file", "talk.mp4", "video/mp4", bexlo.dir() / "talk.mp4");
  form.field("target_lang", "tr");
  form.field("output_type", "soft");
  const Json done = client.run("/tasks/video-translate", form);
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump() << bexlo.output();
  const Json& result = done.at("result");
  EXPECT_EQ(result.at("detected_lang"), "en");
  EXPECT_EQ(result.at("detected_lang_display"), "English");
  const std::string zip = result.at("output_zip");
  ASSERT_TRUE(zip.ends_with("_results.zip")) << zip;
  ASSERT_TRUE(client.fetch("/outputs/" + zip, bexlo.dir() / "results.zip"));
  EXPECT_EQ(testkit::read_file(bexlo.dir() / "results.zip").substr(0, 2), "PK");
  ASSERT_TRUE(client.fetch("/outputs/" + result.at("output_vtt").get<std::string>(), bexlo.dir() / "subs.vtt"));
  const std::string vtt = testkit::read_file(bexlo.dir() / "subs.vtt");
  EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n1\n00:00:00.000 --> 00:00:00.500\n")) << vtt;
  EXPECT_EQ(hub.gets(kRepo + "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf"), 1);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
