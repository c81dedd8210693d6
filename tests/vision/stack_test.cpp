// The image description route through the real `bexlo` stack: upload, the
// native runtime starts worker-vision, which fetches the fixture model from a
// local hub into the data folder's hub cache; English and Turkish answers
// (the translation service played by a local server) and a refused file.
#include <gtest/gtest.h>
#include <signal.h>

#include "fixture_image.h"
#include "image/image.h"
#include "ml/blip.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;
using testkit::HttpFileServer;

TEST(VisionStack, DescribesAPictureInEnglishAndTurkish) {
  const fs::path fixture = BLIP_FIXTURE;
  const std::string english =
      Json::parse(testkit::read_file(BLIP_EXPECTED)).at("image32").at("english").get<std::string>();
  HttpFileServer hub;
  for (const std::string& file : ml::kBlipFiles) {
    hub.set(std::string("/") + ml::kBlipRepo + "/resolve/main/" + file,
            HttpFileServer::Route::file(testkit::read_file(fixture / "plain" / file)));
  }
  HttpFileServer google;
  google.set("/translate_a/single?client=gtx&sl=en&tl=tr&dt=t&q=" + vision_test::url_escape(english),
             HttpFileServer::Route::file(R"([[["Mavi bir köpek.","x",null,null,10]],null,"en"])"));

  BexloCommand bexlo;
  bexlo.env["HF_ENDPOINT"] = hub.base_url();
  bexlo.env["BEXLO_GOOGLE_TRANSLATE_URL"] = google.url("/translate_a/single");
  bexlo.env["BEXLO_MYMEMORY_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/get";
  image::load(fixture / "image32.ppm").vips().pngsave((bexlo.dir() / "photo.png").c_str());
  testkit::write_file(bexlo.dir() / "notes.png", "not an image");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name, const std::string& language) {
    net::MultipartBody form;
    form.file_from_path("file", name, "image/png", bexlo.dir() / name);
    form.field("analyzer_language", language);
    return client.run("/tasks/analyze-image", form);
  };

  Json done = submit("photo.png", "English");
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  EXPECT_EQ(done.at("result"), (Json{{"status", "Image analyzed successfully"}, {"full_text", english}}));
  done = submit("photo.png", "Turkish");
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  EXPECT_EQ(done.at("result").at("full_text"), "Mavi bir köpek.");

  // The second route takes the language in `prompt`.
  net::MultipartBody api;
  api.file_from_path("file", "photo.png", "image/png", bexlo.dir() / "photo.png");
  api.field("prompt", "English");
  done = client.run("/api/vision", api);
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  EXPECT_EQ(done.at("result").at("full_text"), english);

  const Json refused = submit("notes.png", "English");
  EXPECT_EQ(refused.value("status", ""), "FAILURE") << refused.dump();
  EXPECT_NE(refused.dump().find("not an image"), std::string::npos) << refused.dump();

  EXPECT_TRUE(fs::exists(bexlo.data_dir() / "cache" / "huggingface" / "hub" /
                         "models--Salesforce--blip-image-captioning-base" / "snapshots" / "main" /
                         "model.safetensors"));

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
