// The captioning network against the independent reference computation over
// the same fixture weights (blip_reference.py, outputs in blip_expected.json).
#include "ml/blip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/json.h"
#include "fixture_image.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
const fs::path kFixture = BLIP_FIXTURE;

const Json& expected() {
  static const Json json = Json::parse(testkit::read_file(BLIP_EXPECTED));
  return json;
}

template <typename A, typename B>
void expect_close(const A& actual, const B& wanted, double tolerance, const std::string& what) {
  ASSERT_EQ(actual.size(), wanted.size()) << what;
  double worst = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(actual[i]) - static_cast<double>(wanted[i])));
  }
  EXPECT_LE(worst, tolerance) << what;
}

ml::RgbImage reference_resized() {
  const auto bytes = expected().at("resized_pixels").get<std::vector<int>>();
  ml::RgbImage image{32, 32, {}};
  for (const int b : bytes) image.data.push_back(static_cast<std::uint8_t>(b));
  return image;
}

TEST(BlipProcessor, ResizesBicubicAntialiasedLikeTheReference) {
  ml::BlipCaptioner model(kFixture / "plain");
  EXPECT_EQ(model.input_width(), 32);
  EXPECT_EQ(model.input_height(), 32);
  const ml::RgbImage resized = model.resize(vision_test::read_ppm(kFixture / "image40x24.ppm"));
  ASSERT_EQ(resized.width, 32);
  ASSERT_EQ(resized.height, 32);
  // Rounding a value that lies on .5 may go either way between two float orders.
  expect_close(resized.data, reference_resized().data, 1.0, "resized pixels");
  std::size_t same = 0;
  for (std::size_t i = 0; i < resized.data.size(); ++i) same += resized.data[i] == reference_resized().data[i];
  EXPECT_GE(same, resized.data.size() * 99 / 100);
}

TEST(BlipNetwork, MatchesTheReferenceComputation) {
  ml::BlipCaptioner model(kFixture / "plain");
  const auto prompt = model.prompt_ids(ml::kBlipPrompt);
  EXPECT_EQ(prompt, expected().at("prefix_ids").get<std::vector<std::int64_t>>());
  for (const std::string name : {"resized_40x24", "image32"}) {
    SCOPED_TRACE(name);
    const Json& want = expected().at(name);
    const ml::RgbImage image =
        name == "image32" ? vision_test::read_ppm(kFixture / "image32.ppm") : reference_resized();
    const std::vector<float> pixels = model.pixel_values(image);
    const auto head = want.at("pixel_values_head").get<std::vector<double>>();
    expect_close(std::vector<float>(pixels.begin(), pixels.begin() + 16), head, 1e-5, "pixel values");

    const ml::BlipTensor embeds = model.image_embeddings(pixels);
    EXPECT_EQ(embeds.shape, want.at("image_embeds_shape").get<std::vector<std::int64_t>>());
    expect_close(embeds.data, want.at("image_embeds").get<std::vector<double>>(), 1e-4, "image embeddings");

    const ml::BlipGeneration generation = model.generate(pixels, prompt, ml::kBlipMaxNewTokens);
    expect_close(generation.first_logits, want.at("first_logits").get<std::vector<double>>(), 1e-4,
                 "first-step logits");
    EXPECT_EQ(generation.ids, want.at("ids").get<std::vector<std::int64_t>>());
    EXPECT_TRUE(generation.ended);
    EXPECT_EQ(model.decode(generation.ids), want.at("text").get<std::string>());
  }
  EXPECT_EQ(model.caption(vision_test::read_ppm(kFixture / "image32.ppm")),
            expected().at("image32").at("text").get<std::string>());
}

TEST(BlipDecoding, StopsAtTheEndTokenOrAfterFiftyNewTokens) {
  const std::vector<std::int64_t> prompt = expected().at("prefix_ids").get<std::vector<std::int64_t>>();
  const std::int64_t sep = 3, car = 10;
  {
    ml::BlipCaptioner model(kFixture / "stop");
    const auto pixels = model.pixel_values(vision_test::read_ppm(kFixture / "image32.ppm"));
    const ml::BlipGeneration g = model.generate(pixels, prompt, ml::kBlipMaxNewTokens);
    ASSERT_EQ(g.ids.size(), prompt.size() + 1);
    EXPECT_EQ(g.ids.back(), sep);
    EXPECT_TRUE(g.ended);
    EXPECT_EQ(model.decode(g.ids), "a detailed picture of");
  }
  {
    ml::BlipCaptioner model(kFixture / "endless");
    const auto pixels = model.pixel_values(vision_test::read_ppm(kFixture / "image32.ppm"));
    const ml::BlipGeneration g = model.generate(pixels, prompt, ml::kBlipMaxNewTokens);
    ASSERT_EQ(g.ids.size(), prompt.size() + 50);
    EXPECT_FALSE(g.ended);
    for (std::size_t i = prompt.size(); i < g.ids.size(); ++i) EXPECT_EQ(g.ids[i], car) << i;
    const std::string text = model.decode(g.ids);
    EXPECT_EQ(text.rfind("a detailed picture of car car", 0), 0u) << text;
  }
}

TEST(BlipLoading, NamesTheMissingOrDamagedFile) {
  testkit::TempDir dir;
  for (const auto& entry : fs::directory_iterator(kFixture / "plain")) {
    fs::copy_file(entry.path(), dir / entry.path().filename().string());
  }
  fs::remove(dir / "vocab.txt");
  try {
    ml::BlipCaptioner model(dir.path());
    ADD_FAILURE() << "loaded without a vocabulary";
  } catch (const ml::BlipError& error) {
    EXPECT_NE(std::string(error.what()).find("vocab.txt"), std::string::npos) << error.what();
  }
  fs::copy_file(kFixture / "plain" / "vocab.txt", dir / "vocab.txt");
  const std::string weights = testkit::read_file(dir / "model.safetensors");
  testkit::write_file(dir / "model.safetensors", weights.substr(0, weights.size() / 2));
  try {
    ml::BlipCaptioner model(dir.path());
    ADD_FAILURE() << "loaded cut-short weights";
  } catch (const ml::BlipError& error) {
    EXPECT_NE(std::string(error.what()).find("model.safetensors"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace bexlo
