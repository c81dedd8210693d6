// The eraser's route through the real `bexlo` stack: image and mask
// uploaded, the native runtime starts worker-inpaint, which fetches the
// network into the torch cache under the data folder; the record and the
// download.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "image/image.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(InpaintStack, UploadEraseAndDownload) {
  const std::string fixture = testkit::read_file(std::getenv("BEXLO_LAMA_FIXTURE"));
  testkit::HttpFileServer models;
  models.set("/big-lama.pt", testkit::HttpFileServer::Route::file(fixture));
  BexloCommand bexlo;
  bexlo.env["BEXLO_LAMA_URL"] = models.url("/big-lama.pt");
  image::Pixels photo{40, 30, 3, std::vector<std::uint8_t>(40 * 30 * 3, 60)};
  image::Pixels mask{40, 30, 1, std::vector<std::uint8_t>(40 * 30, 0)};
  mask.data[15 * 40 + 20] = 255;
  image::save_png(image::from_pixels(photo), bexlo.dir() / "photo.png");
  image::save_png(image::from_pixels(mask), bexlo.dir() / "mask.png");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  net::MultipartBody form;
  form.file_from_path("file", "photo.png", "image/png", bexlo.dir() / "photo.png");
  form.file_from_path("mask", "mask.png", "image/png", bexlo.dir() / "mask.png");
  const Json done = client.run("/tasks/inpaint", form);
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& result = done.at("result");
  ASSERT_TRUE(result.contains("download_url")) << result.dump();
  EXPECT_FALSE(result.contains("engine")) << result.dump();
  const std::string url = result.at("download_url");
  EXPECT_TRUE(url.starts_with("/outputs/erased_inpaint_") && url.ends_with("_img.png")) << url;

  ASSERT_TRUE(client.fetch(url + "?download=true", bexlo.dir() / "erased.png"));
  const image::Pixels out = image::to_pixels(image::load(bexlo.dir() / "erased.png"));
  ASSERT_EQ(out.width, 40);
  ASSERT_EQ(out.height, 30);
  EXPECT_EQ(out.data[(15 * 40 + 20) * 3], 255 - 60);  // the fixture's inverse inside the mask
  EXPECT_EQ(out.data[(15 * 40 + 24) * 3], 60);        // four pixels off: the source
  EXPECT_TRUE(std::filesystem::exists(bexlo.data_dir() / "cache" / "torch" / "hub" / "checkpoints" / "big-lama.pt"));
  EXPECT_EQ(models.gets("/big-lama.pt"), 1);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
