// The description tool in process: the caption's casing rule, the two
// translation services played by local servers and the fallbacks after
// them, opening pictures, and the task on the fixture network.
#include "tools/vision/vision.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vips/vips8>

#include "core/hub.h"
#include "core/json.h"
#include "fixture_image.h"
#include "image/image.h"
#include "image/image_fixtures.h"
#include "ml/scripted_model.h"
#include "scoped_env.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"
#include "tools/vision/worker.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using testkit::HttpFileServer;
using tools::vision::caption_sentence;

const fs::path kFixture = BLIP_FIXTURE;

std::string expected_english() {
  static const Json json = Json::parse(testkit::read_file(BLIP_EXPECTED));
  return json.at("image32").at("english").get<std::string>();
}

TEST(CaptionSentence, RemovesThePromptAndSetsTheCase) {
  struct Case {
    const char* raw;
    const char* sentence;
  };
  const Case cases[] = {
      {"a detailed picture of a red car parked on a street", "A red car parked on a street."},
      {"a detailed picture of the eiffel tower in Paris", "The eiffel tower in paris."},
      {"A Detailed Picture Of  a dog sitting.", "A dog sitting."},
      {"two dogs on a beach", "Two dogs on a beach."},
      {"  a detailed picture of   ", "."},
      {"a detailed picture of ÉCOLE in Zürich", "École in zürich."},
  };
  for (const Case& c : cases) EXPECT_EQ(caption_sentence(c.raw), c.sentence) << c.raw;
}

TEST(TranslationAnswers, ReadTheTranslatedTextOrRefuse) {
  using tools::vision::google_answer;
  using tools::vision::mymemory_answer;
  EXPECT_EQ(
      google_answer(R"([[["Kırmızı bir araba ","A red car ",null,null,10],["park etmiş.","parked.",null]],null,"en"])"),
      "Kırmızı bir araba park etmiş.");
  EXPECT_EQ(
      mymemory_answer(R"({"responseData":{"translatedText":"Kırmızı bir araba.","match":1},"responseStatus":200})"),
      "Kırmızı bir araba.");
  EXPECT_EQ(mymemory_answer(R"({"responseData":{"translatedText":"Bir köpek."},"responseStatus":"200"})"),
            "Bir köpek.");
  for (const char* garbage : {"<html>busy</html>", "[]", "[[]]", R"({"a":1})", ""}) {
    EXPECT_THROW(google_answer(garbage), std::runtime_error) << garbage;
  }
  for (
      const char* refused :
      {R"({"responseData":{"translatedText":"x"},"responseStatus":403})",
       R"({"responseData":{"translatedText":"MYMEMORY WARNING: YOU USED ALL AVAILABLE FREE TRANSLATIONS"},"responseStatus":200})",
       R"({"responseStatus":200})", "not json"}) {
    EXPECT_THROW(mymemory_answer(refused), std::runtime_error) << refused;
  }
}

class Translating : public ::testing::Test {
 protected:
  static constexpr const char* kSentence = "A red car parked on a street.";
  static constexpr const char* kGoogleTarget =
      "/translate_a/single?client=gtx&sl=en&tl=tr&dt=t&q=A%20red%20car%20parked%20on%20a%20street.";
  static constexpr const char* kMyMemoryTarget =
      "/get?q=A%20red%20car%20parked%20on%20a%20street.&langpair=en-US%7Ctr-TR";

  HttpFileServer google;
  HttpFileServer mymemory;
  tools::vision::TranslationServices services{google.url("/translate_a/single"), mymemory.url("/get")};
  tools::vision::Fetch fetch = tools::vision::http_fetch(std::chrono::seconds(2));

  void google_answers() {
    google.set(
        kGoogleTarget,
        HttpFileServer::Route::file(
            R"([[["Sokağa park etmiş kırmızı bir araba.","A red car parked on a street.",null,null,10]],null,"en"])"));
  }
  void mymemory_answers() {
    mymemory.set(
        kMyMemoryTarget,
        HttpFileServer::Route::file(
            R"({"responseData":{"translatedText":"Sokakta park halinde kırmızı bir araba."},"responseStatus":200})"));
  }
};

TEST_F(Translating, AsksGoogleFirst) {
  google_answers();
  mymemory_answers();
  const auto t = tools::vision::to_turkish(kSentence, services, fetch, {});
  EXPECT_EQ(t.text, "Sokağa park etmiş kırmızı bir araba.");
  EXPECT_EQ(t.engine, "google");
  EXPECT_EQ(mymemory.gets(kMyMemoryTarget), 0);
}

TEST_F(Translating, FallsBackToMyMemoryWhenGoogleFailsOrStalls) {
  mymemory_answers();
  HttpFileServer::Route failing;
  failing.status = 503;
  failing.body = "busy";
  google.set(kGoogleTarget, failing);
  auto t = tools::vision::to_turkish(kSentence, services, fetch, {});
  EXPECT_EQ(t.engine, "mymemory");
  EXPECT_EQ(t.text, "Sokakta park halinde kırmızı bir araba.");

  google.set(kGoogleTarget, HttpFileServer::Route::file(std::string(400, ' ')).stalled(10));
  t = tools::vision::to_turkish(kSentence, services, fetch, {});
  EXPECT_EQ(t.engine, "mymemory");
  EXPECT_EQ(google.gets(kGoogleTarget), 2);
}

TEST_F(Translating, BothFailingUsesTheLocalModelOrKeepsTheEnglish) {
  google.set(kGoogleTarget, HttpFileServer::Route::file("<html>not an answer</html>"));
  tools::vision::TranslationServices unreachable = services;
  unreachable.mymemory_url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/get";

  ml::ScriptedModel model;
  model.push("Sokağa park edilmiş kırmızı bir araba.");
  auto t = tools::vision::to_turkish(kSentence, unreachable, fetch, [&model] { return &model; });
  EXPECT_EQ(t.engine, "local");
  EXPECT_EQ(t.text, "Sokağa park edilmiş kırmızı bir araba.");
  ASSERT_EQ(model.calls().size(), 1u);
  ASSERT_FALSE(model.calls()[0].messages.empty());
  EXPECT_NE(model.calls()[0].messages.back().content.find(kSentence), std::string::npos);

  t = tools::vision::to_turkish(kSentence, unreachable, fetch, [] { return nullptr; });
  EXPECT_EQ(t.engine, "none");
  EXPECT_EQ(t.text, kSentence);
  // A local model that fails leaves the English too.
  ml::ScriptedModel silent;
  t = tools::vision::to_turkish(kSentence, unreachable, fetch, [&silent] { return &silent; });
  EXPECT_EQ(t.engine, "none");
  EXPECT_EQ(t.text, kSentence);
}

TEST(LocalModel, IsLoadedOnlyWhenAlreadyInTheHubCache) {
  testkit::TempDir home;
  ml::ScopedEnv hf_home("HF_HOME", home.path().string());
  std::vector<std::string> loaded;
  const auto load = [&loaded](const ml::ModelFile& file) -> std::unique_ptr<ml::TextModel> {
    loaded.push_back(file.file);
    return std::make_unique<ml::ScriptedModel>();
  };
  EXPECT_EQ(tools::vision::cached_local_model(load), nullptr);
  EXPECT_TRUE(loaded.empty());
  const ml::ModelFile& file = ml::catalogue::qwen_1_5b;
  fs::create_directories(hub::cache_path(file.repo, file.file).parent_path());
  testkit::write_file(hub::cache_path(file.repo, file.file), "weights");
  EXPECT_NE(tools::vision::cached_local_model(load), nullptr);
  EXPECT_EQ(loaded, std::vector<std::string>{file.file});
}

TEST(OpenRgb, TurnsUprightAndConvertsEveryModeToRgb) {
  testkit::TempDir dir;
  vips::VImage tagged = image::to_rgb(testkit::solid(60, 40, {0, 0, 255})).vips().copy();
  tagged.set(VIPS_META_ORIENTATION, 6);
  tagged.jpegsave((dir / "side.jpg").c_str(), vips::VImage::option()->set("Q", 95));
  const ml::RgbImage side = tools::vision::open_rgb(dir / "side.jpg");
  EXPECT_EQ(side.width, 40);
  EXPECT_EQ(side.height, 60);
  for (const std::vector<double>& values :
       {std::vector<double>{128}, std::vector<double>{128, 200}, std::vector<double>{10, 20, 30, 40}}) {
    testkit::solid(7, 5, values).vips().pngsave((dir / "mode.png").c_str());
    const ml::RgbImage rgb = tools::vision::open_rgb(dir / "mode.png");
    EXPECT_EQ(rgb.data.size(), 7u * 5u * 3u) << values.size() << " bands";
    EXPECT_EQ(rgb.data[0], static_cast<std::uint8_t>(values[0]));
  }
  // A 16-bit picture keeps its brightness (scaled to 8 bits, not clipped).
  vips::VImage::black(4, 4, vips::VImage::option()->set("bands", 3))
      .linear({1.0, 1.0, 1.0}, {32896.0, 16448.0, 65535.0})
      .cast(VIPS_FORMAT_USHORT)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16))
      .pngsave((dir / "deep.png").c_str());
  const ml::RgbImage deep = tools::vision::open_rgb(dir / "deep.png");
  ASSERT_EQ(deep.data.size(), 4u * 4u * 3u);
  EXPECT_NEAR(deep.data[0], 128, 1);
  EXPECT_NEAR(deep.data[1], 64, 1);
  EXPECT_EQ(deep.data[2], 255);
  testkit::write_file(dir / "fake.png", "this is a text file");
  EXPECT_THROW(tools::vision::open_rgb(dir / "fake.png"), image::ImageError);
}

class Analyzing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(inputs);
    image::load(kFixture / "image32.ppm").vips().pngsave((inputs / "photo.png").c_str());
    google.set("/translate_a/single?client=gtx&sl=en&tl=tr&dt=t&q=" + vision_test::url_escape(expected_english()),
               HttpFileServer::Route::file(R"([[["Türkçe açıklama.","x",null,null,10]],null,"en"])"));
    context.inputs_dir = inputs;
    context.captioner = [this]() -> ml::BlipCaptioner& {
      ++loads;
      if (!model) model = std::make_unique<ml::BlipCaptioner>(kFixture / "plain");
      return *model;
    };
    context.services = {google.url("/translate_a/single"), google.url("/get")};
    context.fetch = tools::vision::http_fetch(std::chrono::seconds(2));
  }

  testkit::TempDir dir;
  fs::path inputs = dir / "inputs";
  HttpFileServer google;
  std::unique_ptr<ml::BlipCaptioner> model;
  int loads = 0;
  tools::vision::AnalyzeContext context;
};

TEST_F(Analyzing, CaptionsInEnglishOrTurkishByTheLanguageAsked) {
  struct Case {
    const char* language;
    std::string full_text;
  };
  const Case cases[] = {{"English", expected_english()},
                        {"German", expected_english()},
                        {"TURKISH", "Türkçe açıklama."},
                        {"turkish", "Türkçe açıklama."}};
  for (const Case& c : cases) {
    const Json record = tools::vision::analyze_image("photo.png", c.language, context);
    EXPECT_EQ(record, (Json{{"status", "Image analyzed successfully"}, {"full_text", c.full_text}})) << c.language;
  }
}

TEST_F(Analyzing, FailsForAMissingInputOrAFileThatIsNotAnImage) {
  try {
    tools::vision::analyze_image("absent.png", "English", context);
    ADD_FAILURE() << "no failure for a missing input";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Input file not found: " + (inputs / "absent.png").string());
  }
  EXPECT_EQ(loads, 0) << "the model is loaded only for an input that exists";
  testkit::write_file(inputs / "notes.png", "plain words, no pixels");
  try {
    tools::vision::analyze_image("notes.png", "English", context);
    ADD_FAILURE() << "no failure for a file that is not an image";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("not an image"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace bexlo
