// The logo watermark route through the whole stack: the real `bexlo`
// command, its orchestrator, Redis and the worker it starts on demand.
#include <gtest/gtest.h>
#include <signal.h>

#include "bexlo_command.h"
#include "image/image.h"
#include "image/image_fixtures.h"
#include "net/multipart_body.h"
#include "stack_client.h"
#include "testkit/temp_dir.h"

namespace bexlo::native {
namespace {

using namespace std::chrono_literals;
using testing::BexloCommand;
using testing::StackClient;

// Centre of the pure red pixels and how many there are.
struct RedSpot {
  // The coordinates first collect sums and become means at the end. With a count of 0 they stay at
  // 0, so look at the count before trusting the position.
  double x = 0, y = 0;
  long long count = 0;
};
RedSpot red_spot(const image::Image& picture) {
  // Converting to RGB first guarantees three bytes per pixel, which the index below relies on.
  const image::Pixels pixels = image::to_pixels(image::to_rgb(picture));
  RedSpot spot;
  for (int y = 0; y < pixels.height; ++y) {
    for (int x = 0; x < pixels.width; ++x) {
      const std::uint8_t* p = &pixels.data[(static_cast<std::size_t>(y) * pixels.width + x) * 3];
      // The margins of 15 allow for the small colour shifts of JPEG compression; blurred edge
      // pixels beyond them are left out.
      if (p[0] < 240 || p[1] > 15 || p[2] > 15) continue;
      spot.x += x;
      spot.y += y;
      ++spot.count;
    }
  }
  if (spot.count > 0) {
    spot.x /= static_cast<double>(spot.count);
    spot.y /= static_cast<double>(spot.count);
  }
  return spot;
}

TEST(LogoWatermarkEndToEnd, TheRouteWatermarksThroughTheStack) {
  BexloCommand bexlo;
  const auto files = bexlo.dir() / "files";
  std::filesystem::create_directories(files);
  // The photograph is plain blue, so red and white can only come from the logo. Its 300 dpi are
  // there to check that the output keeps the resolution.
  image::save_jpeg(image::with_resolution(testkit::solid(1000, 800, {0, 0, 255}), {300.0, 300.0}), files / "photo.jpg");
  // White around a red middle: with the white removed only red shows.
  image::save_png(
      image::compose_over(testkit::solid(500, 250, {255, 255, 255}), testkit::solid(250, 125, {255, 0, 0}), 125, 62),
      files / "logo.png");

  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();
  StackClient stack(bexlo.port());

  // The route's defaults: 20 % wide, centred.
  net::MultipartBody plain;
  plain.file_from_path("main_img", "photo.jpg", "image/jpeg", files / "photo.jpg");
  plain.file_from_path("logo_img", "logo.png", "image/png", files / "logo.png");
  Json centred = stack.run("/tasks/logo-watermark", plain);
  ASSERT_EQ(centred.value("status", ""), "SUCCESS") << centred.dump();
  const Json& record = centred.at("result");
  EXPECT_EQ(record.at("status"), "SUCCESS");
  const std::string output = record.at("output_file");
  const std::string preview = record.at("preview_file");
  ASSERT_TRUE(output.ends_with("_main_watermarked.jpg")) << output;
  // Both names share their beginning: "X_main_watermarked.jpg" goes with "X_main_preview.jpg".
  EXPECT_EQ(preview, output.substr(0, output.size() - std::string("_watermarked.jpg").size()) + "_preview.jpg");
  ASSERT_TRUE(stack.fetch("/outputs/" + output, files / "centred.jpg"));
  const image::Image out = image::load(files / "centred.jpg");
  EXPECT_EQ(out.width(), 1000);
  EXPECT_EQ(out.height(), 800);
  EXPECT_NEAR(out.resolution().x_dpi, 300.0, 0.05);
  // The logo is 20 % of 1000, so 200 x 100, and its corner lies at (400, 350). This pixel is just
  // inside its white border, which must stay because removal was not asked for.
  EXPECT_EQ(image::to_pixels(image::crop(out, 405, 355, 1, 1)).data, (std::vector<std::uint8_t>{255, 255, 255}));
  const RedSpot middle = red_spot(out);
  // The red half covers columns 450 to 549, whose mean is 499.5 and not 500, because pixels are
  // counted by index.
  EXPECT_NEAR(middle.x, 499.5, 1.0);
  EXPECT_NEAR(middle.y, 399.5, 1.0);
  ASSERT_TRUE(stack.fetch("/outputs/" + preview, files / "preview.jpg"));
  EXPECT_EQ(image::load(files / "preview.jpg").width(), 800);

  // Every field given: a quarter turn, a quarter of the way across, the white gone.
  net::MultipartBody placed;
  placed.file_from_path("main_img", "photo.jpg", "image/jpeg", files / "photo.jpg");
  placed.file_from_path("logo_img", "logo.png", "image/png", files / "logo.png");
  // 25 % of 1000 and 75 % of 800 put the centre at (250, 600); 40 % makes the logo 400 x 200
  // before the turn.
  placed.field("center_x_percent", "25");
  placed.field("center_y_percent", "75");
  placed.field("logo_width_percent", "40");
  placed.field("rotation_degree", "90");
  placed.field("remove_white_bg", "true");
  Json turned = stack.run("/tasks/logo-watermark", placed);
  ASSERT_EQ(turned.value("status", ""), "SUCCESS") << turned.dump();
  ASSERT_TRUE(
      stack.fetch("/outputs/" + turned.at("result").at("output_file").get<std::string>(), files / "turned.jpg"));
  const image::Image second = image::load(files / "turned.jpg");
  // 400 x 200 turned is 200 x 400 around (250, 600): its corner (155, 405)
  // was white and now shows the photograph.
  const std::vector<std::uint8_t> corner = image::to_pixels(image::crop(second, 155, 405, 1, 1)).data;
  // Little red and much blue means the photograph; white would have a high red value too.
  EXPECT_LT(corner[0], 10);
  EXPECT_GT(corner[2], 245);
  const RedSpot spot = red_spot(second);
  EXPECT_NEAR(spot.x, 249.5, 1.0);
  EXPECT_NEAR(spot.y, 599.5, 1.0);
  // The red middle is half the logo each way, 200 x 100, and 100 x 200 after the turn: 20000
  // pixels. The allowed 600, or 3 %, covers soft edges.
  EXPECT_NEAR(static_cast<double>(spot.count), 100.0 * 200.0, 600.0);

  // A logo width of 0 fails the task with the reason.
  net::MultipartBody nothing;
  nothing.file_from_path("main_img", "photo.jpg", "image/jpeg", files / "photo.jpg");
  nothing.file_from_path("logo_img", "logo.png", "image/png", files / "logo.png");
  nothing.field("logo_width_percent", "0");
  Json failed = stack.run("/tasks/logo-watermark", nothing);
  EXPECT_EQ(failed.value("status", ""), "FAILURE") << failed.dump();
  EXPECT_NE(failed.dump().find("The logo width comes out at 0 pixels"), std::string::npos) << failed.dump();

  const auto log = bexlo.data_dir() / "logs" / "worker-logo-watermark.log";
  // The worker's own log shows that the tasks went through a worker started for this route.
  EXPECT_NE(testkit::read_file(log).find("worker-logo-watermark ready on queue"), std::string::npos);
  // SIGTERM asks for an orderly stop. Exit code 0 within two minutes shows that the command
  // handled the signal and was not killed by it.
  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo::native
