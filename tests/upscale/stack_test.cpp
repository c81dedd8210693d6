// The upscaling route through the real `bexlo` stack: upload, the native
// runtime starts worker-upscale, which fetches its model into the data
// folder; the result record and the download.
#include <gtest/gtest.h>
#include <signal.h>

#include <opencv2/imgcodecs.hpp>

#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using native::testing::BexloCommand;
using native::testing::StackClient;

TEST(UpscaleStack, UploadUpscaleAndDownload) {
  testkit::HttpFileServer models;
  models.set("/EDSR_x4.pb", testkit::HttpFileServer::Route::file(testkit::read_file(EDSR_FIXTURE)));
  BexloCommand bexlo;
  bexlo.env["BEXLO_EDSR_URL"] = models.url("/EDSR_x4.pb");
  cv::Mat photo(30, 50, CV_8UC4, cv::Scalar(200, 100, 50, 0));
  ASSERT_TRUE(cv::imwrite((bexlo.dir() / "photo.png").string(), photo));
  testkit::write_file(bexlo.dir() / "notes.png", "not an image");
  process::Child running = bexlo.spawn();
  ASSERT_TRUE(bexlo.wait_for_output("Bexlo is running at", 200s)) << bexlo.output();

  StackClient client(bexlo.port());
  auto submit = [&](const std::string& name) {
    net::MultipartBody form;
    form.file_from_path("file", name, "image/png", bexlo.dir() / name);
    return client.run("/tasks/upscale", form);
  };

  const Json refused = submit("notes.png");
  EXPECT_EQ(refused.value("status", ""), "FAILURE") << refused.dump();
  EXPECT_NE(refused.dump().find("Could not open or find the image: "), std::string::npos) << refused.dump();

  const Json done = submit("photo.png");
  ASSERT_EQ(done.value("status", ""), "SUCCESS") << done.dump();
  const Json& result = done.at("result");
  EXPECT_EQ(result.at("status"), "Image upscaled successfully");
  const std::string name = result.at("output_file");
  EXPECT_EQ(result.at("download_url"), "/outputs/" + name);
  EXPECT_TRUE(name.size() == 36 + 13 && name.ends_with("_upscaled.png")) << "the stored name's base: " << name;

  ASSERT_TRUE(client.fetch(result.at("download_url").get<std::string>() + "?download=true", bexlo.dir() / "big.png"));
  const cv::Mat big = cv::imread((bexlo.dir() / "big.png").string(), cv::IMREAD_UNCHANGED);
  EXPECT_EQ(big.size(), cv::Size(200, 120));
  EXPECT_EQ(big.channels(), 3);
  // The native runtime keeps tool models under its data folder.
  EXPECT_TRUE(std::filesystem::exists(bexlo.data_dir() / "models" / "tools" / "EDSR_x4.pb"));
  EXPECT_EQ(models.gets("/EDSR_x4.pb"), 1);

  ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
  auto ended = running.wait_for(120s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0) << bexlo.output();
}

}  // namespace
}  // namespace bexlo
