// The image tools' routes through the whole stack: the real `bexlo`
// command, its orchestrator, Redis and the image workers it starts on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include "bexlo_command.h"
#include "image/image.h"
#include "image/image_fixtures.h"
#include "native_testing.h"
#include "net/multipart_body.h"
#include "stack_client.h"
#include "tools/doc_fixtures.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;
using testing::StackClient;

// One running stack serves all the requests in turn, and each answer is downloaded into the same
// local folder before it is checked. Steps that later lines depend on use ASSERT, so a failed task
// stops the test with its record printed instead of failing again on a missing field.
TEST(ImageToolsEndToEnd, EveryImageRouteWorksThroughTheStack) {
  BexloCommand bexlo;
  const auto files = bexlo.dir() / "files";
  std::filesystem::create_directories(files);
  const std::string profile = testkit::srgb_profile();
  // The size, the 300 dpi and the profile all matter later: the PDF page must ignore the
  // resolution, while the cropped JPEG must keep both resolution and profile.
  image::save_png(image::with_resolution(image::with_icc_profile(testkit::gradient(1000, 500), profile), {300, 300}),
                  files / "photo.png");
  // The hidden colour is black and lossless saving keeps it, so a white JPEG at the end can only
  // come from laying the picture onto white.
  testkit::solid(40, 40, {0, 0, 0, 0})
      .vips()
      .webpsave((files / "clear.webp").c_str(), vips::VImage::option()->set("lossless", true));

  process::Child running = bexlo.spawn();
  // No request may go out before this line is printed, so the client is created only afterwards.
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient stack(bexlo.port());

  net::MultipartBody to_pdf;
  to_pdf.file_from_path("file", "photo.png", "image/png", files / "photo.png");
  Json pdf = stack.run("/tasks/image2pdf", to_pdf);
  ASSERT_EQ(pdf.value("status", ""), "SUCCESS") << pdf.dump();
  EXPECT_EQ(pdf.at("result").at("status"), "Converted to PDF successfully");
  ASSERT_TRUE(stack.fetch(pdf.at("result").at("download_url"), files / "photo.pdf"));
  const auto pages = testkit::pdf_page_sizes(files / "photo.pdf");
  ASSERT_EQ(pages.size(), 1u);
  // Pages are laid out at 100 dpi: 1000 / 100 * 72 = 720 points wide and 500 / 100 * 72 = 360
  // high. The photo's own 300 dpi would give 240 x 120.
  EXPECT_NEAR(pages[0].width, 720, 0.01);
  EXPECT_NEAR(pages[0].height, 360, 0.01);

  net::MultipartBody to_jpg;
  to_jpg.file_from_path("file", "photo.png", "image/png", files / "photo.png");
  to_jpg.field("conversion_direction", "to_jpg");
  Json jpg = stack.run("/tasks/image-convert", to_jpg);
  ASSERT_EQ(jpg.value("status", ""), "SUCCESS") << jpg.dump();
  const std::string jpg_name = jpg.at("result").at("output_file");
  EXPECT_TRUE(jpg_name.ends_with("_converted.jpg")) << jpg_name;
  ASSERT_TRUE(stack.fetch("/outputs/" + jpg_name, files / "photo.jpg"));
  EXPECT_EQ(image::load(files / "photo.jpg").width(), 1000);

  net::MultipartBody sideways;
  sideways.file_from_path("file", "photo.png", "image/png", files / "photo.png");
  sideways.field("conversion_direction", "to_bmp");
  Json refused = stack.run("/tasks/image-convert", sideways);
  // A bad direction is reported by the finished task, with the message in a top-level "error"
  // field and not under "result".
  EXPECT_EQ(refused.value("status", ""), "FAILURE") << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "Invalid conversion direction");

  net::MultipartBody crop;
  crop.file_from_path("file", "photo.png", "image/png", files / "photo.png");
  // Form values travel as text and may hold fractions. The target turns a wide crop into a tall
  // picture, so sides are scaled independently.
  for (auto [name, value] : {std::pair{"crop_x", "100.7"},
                             {"crop_y", "50"},
                             {"crop_width", "400"},
                             {"crop_height", "200.2"},
                             {"target_width", "200"},
                             {"target_height", "300"}}) {
    crop.field(name, value);
  }
  Json cropped = stack.run("/tasks/crop-resize", crop);
  ASSERT_EQ(cropped.value("status", ""), "SUCCESS") << cropped.dump();
  EXPECT_EQ(cropped.at("result").at("status"), "Cropped and resized successfully");
  const std::string crop_name = cropped.at("result").at("output_file");
  EXPECT_TRUE(crop_name.starts_with("crop_") && crop_name.ends_with("_photo_resized.jpg")) << crop_name;
  ASSERT_TRUE(stack.fetch("/outputs/" + crop_name, files / "crop.jpg"));
  image::Image small = image::load(files / "crop.jpg");
  EXPECT_EQ(small.width(), 200);
  EXPECT_EQ(small.height(), 300);
  EXPECT_EQ(small.icc_profile(), profile);
  EXPECT_NEAR(small.resolution().x_dpi, 300, 0.05);

  net::MultipartBody webp;
  webp.file_from_path("file", "clear.webp", "image/webp", files / "clear.webp");
  webp.field("format", "jpg");
  Json converted = stack.run("/tasks/webp-convert", webp);
  ASSERT_EQ(converted.value("status", ""), "SUCCESS") << converted.dump();
  const std::string webp_name = converted.at("result").at("output_file");
  // Asking for "jpg" still gives a name ending in ".jpeg", unlike the convert route above.
  EXPECT_TRUE(webp_name.ends_with(".jpeg")) << webp_name;
  ASSERT_TRUE(stack.fetch("/outputs/" + webp_name, files / "clear.jpeg"));
  EXPECT_GT(testkit::pixel(image::load(files / "clear.jpeg"), 20, 20)[0], 250);

  for (const char* worker : {"worker-image-edit", "worker-webp"}) {
    const auto log = bexlo.data_dir() / "logs" / (std::string(worker) + ".log");
    EXPECT_NE(testkit::read_file(log).find(std::string(worker) + " ready on queue"), std::string::npos) << worker;
  }
  // Shutdown is part of the test: after SIGTERM the command has 120 seconds to end, and it must
  // exit with code 0.
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo::native
