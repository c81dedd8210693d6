// The published captioning model fetched by name through the image
// description tool's own fetch, against the hub's own BLIP implementation on
// the same files and the same decoded pixels: ten real photographs from
// OpenCV's sample data, the greedy caption token for token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/json.h"
#include "core/settings.h"
#include "ml/blip.h"
#include "reference_env.h"
#include "testkit/temp_dir.h"
#include "tools/vision/vision.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;

// The tool's default repository is not served by every hub; the larger
// published captioner of the same family has the same files and layers.
std::string repo() {
  const char* chosen = std::getenv("BEXLO_PUBLISHED_BLIP");
  return chosen && *chosen ? chosen : "Salesforce/blip-image-captioning-large";
}

const std::vector<std::string> kPhotos{"apple.jpg",   "baboon.jpg", "building.jpg", "butterfly.jpg",
                                       "fruits.jpg",  "home.jpg",   "messi5.jpg",   "orange.jpg",
                                       "squirrel_cls.jpg", "aero3.jpg"};
const fs::path kPhotoDir = "/usr/share/doc/opencv-doc/examples/data";

void write_ppm(const ml::RgbImage& image, const fs::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.data.data()), static_cast<std::streamsize>(image.data.size()));
}

TEST(PublishedBlip, CaptionsTenPhotosAsTheHubImplementation) {
  const fs::path folder = tools::vision::fetch_model(repo(), {});
  ml::BlipCaptioner captioner(folder);
  const testkit::TempDir work("bexlo-blip-ref");

  std::vector<std::string> pictures;
  std::vector<std::vector<std::int64_t>> ours;
  std::vector<std::string> our_text;
  double our_seconds = 0;
  const std::vector<std::int64_t> prompt = captioner.prompt_ids(ml::kBlipPrompt);
  for (const std::string& name : kPhotos) {
    ASSERT_TRUE(fs::exists(kPhotoDir / name)) << "opencv-doc's sample " << name << " is missing";
    // The tool's own decoding; the reference reads exactly these pixels.
    const ml::RgbImage image = tools::vision::open_rgb(kPhotoDir / name);
    const fs::path ppm = work / (fs::path(name).stem().string() + ".ppm");
    write_ppm(image, ppm);
    pictures.push_back(ppm.string());
    const auto start = std::chrono::steady_clock::now();
    const ml::BlipGeneration g =
        captioner.generate(captioner.pixel_values(captioner.resize(image)), prompt, ml::kBlipMaxNewTokens);
    our_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ours.push_back(g.ids);
    our_text.push_back(captioner.decode(g.ids));
  }

  std::vector<std::string> args{folder.string(), (work / "reference.json").string(), ml::kBlipPrompt,
                                std::to_string(ml::kBlipMaxNewTokens)};
  args.insert(args.end(), pictures.begin(), pictures.end());
  args.insert(args.end(), {"--threads", std::to_string(settings::cpu_threads())});
  models_test::run_reference_script(BEXLO_BLIP_REFERENCE_SCRIPT, args, std::chrono::minutes(40));
  const Json reference = Json::parse(testkit::read_file(work / "reference.json"));
  const Json& records = reference["records"];
  ASSERT_EQ(records.size(), kPhotos.size());
  double their_seconds = 0;
  std::set<std::string> distinct;
  for (std::size_t i = 0; i < kPhotos.size(); ++i) {
    const auto want = records[i]["ids"].get<std::vector<std::int64_t>>();
    EXPECT_EQ(ours[i], want) << kPhotos[i] << ": ours \"" << our_text[i] << "\", the hub's \""
                             << records[i]["caption"].get<std::string>() << "\"";
    EXPECT_EQ(our_text[i], records[i]["caption"].get<std::string>()) << kPhotos[i];
    their_seconds += records[i]["seconds"].get<double>();
    distinct.insert(our_text[i]);
    std::cout << "[ caption ] " << kPhotos[i] << ": " << tools::vision::caption_sentence(our_text[i]) << "\n";
  }
  std::cout << "[ figures ] " << kPhotos.size() << " captions identical; decoding time ours/reference "
            << our_seconds / their_seconds << " on " << settings::cpu_threads() << " threads\n";
  // ten different photographs get more than one description
  EXPECT_GT(distinct.size(), 5u);
}

// A damaged model folder fails the load with a message naming the file; the
// same folder loads once the file is put right.
struct BlipDamage {
  const char* name;
  const char* file;
  const char* says;
};

class DamagedPublishedBlip : public testing::TestWithParam<BlipDamage> {};

TEST_P(DamagedPublishedBlip, FailsNamingTheFileThenLoadsOnceReplaced) {
  const BlipDamage& damage = GetParam();
  const fs::path good = tools::vision::fetch_model(repo(), {});
  const testkit::TempDir dir("bexlo-blip-damaged");
  for (const std::string& f : ml::kBlipFiles) fs::create_symlink(good / f, dir / f);
  const fs::path target = dir / damage.file;
  fs::remove(target);
  if (std::string(damage.file) == "model.safetensors") {
    // the first megabyte of the real file, as a cut transfer leaves it
    std::ifstream in(good / damage.file, std::ios::binary);
    std::string head(1 << 20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    testkit::write_file(target, head);
  } else {
    // the base model's vision width beside the large model's weights
    Json config = Json::parse(testkit::read_file(good / damage.file));
    config["vision_config"]["hidden_size"] = 768;
    config["vision_config"]["intermediate_size"] = 3072;
    config["vision_config"]["num_attention_heads"] = 12;
    testkit::write_file(target, config.dump());
  }
  try {
    ml::BlipCaptioner broken(dir.path());
    ADD_FAILURE() << "a damaged " << damage.file << " was loaded";
  } catch (const ml::BlipError& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(target.string()));
    EXPECT_THAT(e.what(), testing::HasSubstr(damage.says));
  }
  fs::remove(target);
  fs::create_symlink(good / damage.file, target);
  ml::BlipCaptioner repaired(dir.path());
  const ml::RgbImage image = tools::vision::open_rgb(kPhotoDir / "butterfly.jpg");
  EXPECT_THAT(repaired.caption(image), testing::HasSubstr("butterfly"));
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedPublishedBlip,
                         testing::Values(BlipDamage{"TruncatedWeights", "model.safetensors", "safetensors"},
                                         BlipDamage{"ConfigOfAnotherWidth", "config.json", "1024"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bexlo
