// The model table: the README's table is the generated one, the loaders
// name the table's files, the disk is read as the view shows it, and
// removal never reaches outside a model's folders.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "background/remove_background.h"
#include "core/hub.h"
#include "core/model_table.h"
#include "core/settings.h"
#include "live/settings.h"
#include "ml/blip.h"
#include "ml/models.h"
#include "model_table/env_guard.h"
#include "speech/whisper.h"
#include "testkit/temp_dir.h"
#include "tools/blur/worker.h"
#include "tools/inpaint/lama.h"
#include "tools/upscale/upscale.h"

using namespace bexlo;
namespace fs = std::filesystem;

namespace {

// Holds the model table against whatever repeats it or relies on it: the README, the names, paths
// and addresses used by the loaders, and the files on disk. The first tests compare text and
// names; those on the ModelDisk fixture write small made-up files into a temporary directory and
// look at them through models::status and models::remove_files. Folders are derived from
// environment variables, so a test sets these before it asks for a path.
constexpr const char* kBegin = "<!-- model table: generated from src/core/model_table.cpp by scripts/model-table -->\n";
// Both markers must match the README byte for byte. kBegin includes its line break, so the text
// cut out starts with the table's first character, and everything up to kEnd counts as table.
constexpr const char* kEnd = "<!-- end of the model table -->";

// Without a usable pair of markers it returns a short message, which cannot equal the table, so
// the comparison fails with something readable.
std::string readme_table() {
  const std::string readme = testkit::read_file(fs::path(BEXLO_SOURCE_DIR) / "README.md");
  const auto begin = readme.find(kBegin);
  const auto end = readme.find(kEnd);
  // The order is checked as well, because the length below is unsigned and would wrap round if the
  // end came first.
  if (begin == std::string::npos || end == std::string::npos || end < begin) return "(no marked table in README.md)";
  // With the marker at 100, 80 characters long, and the end at 500, this takes 320 characters
  // starting at 180.
  return readme.substr(begin + std::string(kBegin).size(), end - begin - std::string(kBegin).size());
}

TEST(ModelTable, TheReadmeCarriesTheGeneratedTable) {
  EXPECT_EQ(readme_table(), models::markdown_table()) << "run scripts/model-table to bring README.md up to date";
}

// The language models' own section names repositories and files too: each
// must be one of the table's.
TEST(ModelTable, TheReadmesLanguageModelSectionNamesTheTablesFiles) {
  const std::string readme = testkit::read_file(fs::path(BEXLO_SOURCE_DIR) / "README.md");
  // The line breaks on both sides make this match the complete heading line, not a mention in the
  // text or a longer heading.
  const auto begin = readme.find("\n## Language models\n");
  ASSERT_NE(begin, std::string::npos);
  // The search starts one character on, since the section's own heading would match at begin.
  const auto end = readme.find("\n## ", begin + 1);
  // If this is the last section, end is npos; the length is then far too large and substr stops at
  // the end of the text.
  const std::string section = readme.substr(begin, end - begin);
  std::set<std::string> repos, files;
  for (const auto& model : models::table()) {
    repos.insert(model.repo);
    for (const auto& file : model.files) files.insert(file.name);
  }
  const std::regex quoted("`([^`]+)`");
  int checked = 0;
  for (std::sregex_iterator it(section.begin(), section.end(), quoted), stop; it != stop; ++it) {
    const std::string token = (*it)[1];
    // A name containing 0000N is a pattern for the numbered parts of a split model and not a file
    // name, so it is not looked up.
    if (token.ends_with(".gguf") && token.find("0000N") == std::string::npos) {
      EXPECT_TRUE(files.count(token)) << token << " is not a file of the model table";
      ++checked;
    } else if (token.ends_with("-GGUF") && token.find('/') != std::string::npos) {
      EXPECT_TRUE(repos.count(token)) << token << " is not a repository of the model table";
      ++checked;
    }
  }
  EXPECT_GE(checked, 4) << "the section no longer names the models as this test reads them";
}

TEST(ModelTable, NamesAreUniqueAndSafeInAnAddress) {
  std::set<std::string> names;
  // Names become part of a request path. The first character must be a letter or digit, which
  // rules out "..", and slashes, percent signs and capitals do not match anywhere.
  const std::regex safe("[a-z0-9][a-z0-9.-]*");
  for (const auto& model : models::table()) {
    EXPECT_TRUE(names.insert(model.name).second) << model.name;
    EXPECT_TRUE(std::regex_match(model.name, safe)) << model.name;
    EXPECT_FALSE(model.tools.empty()) << model.name;
    EXPECT_FALSE(model.files.empty()) << model.name;
    // A file name must have no directory part: "a/b.onnx" would give "b.onnx" here and fail.
    for (const auto& file : model.files) EXPECT_EQ(fs::path(file.name).filename().string(), file.name) << model.name;
  }
  // The two lookups treat an unknown name differently: find returns a null pointer, get throws.
  EXPECT_EQ(models::find("no-such-model"), nullptr);
  EXPECT_THROW(models::get("../u2net"), std::out_of_range);
}

// The loaders' own names for their files are the table's, so the view's
// folder and status are where the tool will look.
TEST(ModelTable, TheLoadersLookForTheTablesFiles) {
  testing_env::EnvGuard env;
  testkit::TempDir dir{"bexlo-model-names"};
  // Each folder is named after its variable, so a wrong path in a failure shows which variable it
  // came from.
  for (const char* name : {"BEXLO_TOOL_MODELS", "U2NET_HOME", "TORCH_HOME", "HF_HOME", "BEXLO_SPEECH_MODELS"})
    env.set(name, (dir / name).string());
  env.unset("HF_HUB_CACHE");
  // This and the next variable would replace the default repositories that are checked further
  // down.
  env.unset("BEXLO_NER_MODEL");
  env.unset("BEXLO_VISION_MODEL");

  const auto& speech = models::get("whisper-large-v3-turbo");
  EXPECT_EQ(speech.files.front().name, speech::kModelFile);
  EXPECT_EQ(speech.repo, speech::kModelRepo);
  EXPECT_EQ(speech::local_model_path(), dir / "BEXLO_SPEECH_MODELS" / speech::kModelFile);
  // The speech model has two places. folder() gives the one in the hub cache, while
  // local_model_path() above gives the one under BEXLO_SPEECH_MODELS.
  EXPECT_EQ(models::folder(speech), hub::cache_path(speech::kModelRepo, speech::kModelFile).parent_path());

  const auto& live_speech = models::get("live-whisper-large-v3-turbo");
  EXPECT_EQ(live_speech.files.front().name, live::kWhisperModelFile);
  EXPECT_EQ(models::get("silero-vad-v5.1.2").files.front().name, live::kVadModelFile);
  // Goes two levels up from the table's folder and lets the live settings build the path down
  // again, so both must agree on the names of those two levels.
  EXPECT_EQ(models::folder(live_speech), live::default_settings(models::folder(live_speech).parent_path().parent_path())
                                             .models_dir());

  const auto& edsr = models::get("edsr-x4");
  EXPECT_EQ(edsr.files.front().name, tools::upscale::kModelFile);
  EXPECT_EQ(models::file_path(edsr, edsr.files.front()), dir / "BEXLO_TOOL_MODELS" / tools::upscale::kModelFile);
  EXPECT_EQ(models::file_url(edsr, edsr.files.front()), settings::edsr_model_url());

  const auto& lama = models::get("big-lama");
  EXPECT_EQ(models::file_path(lama, lama.files.front()), tools::inpaint::lama_model_path(settings::torch_home()));
  EXPECT_EQ(models::file_url(lama, lama.files.front()), settings::lama_model_url());

  EXPECT_EQ(models::get("yolov8n-pose").files.front().name, tools::blur::kPoseModelFile);
  EXPECT_EQ(models::get("yolov8n").files.front().name, tools::blur::kDetectModelFile);
  EXPECT_EQ(models::file_url(models::get("yolov8n"), models::get("yolov8n").files.front()),
            settings::yolo_detect_url());

  const auto& u2net = models::get("u2net");
  EXPECT_EQ(u2net.files.front().name, background::kU2NetFileName);
  EXPECT_EQ(background::default_model_source().folder, dir / "U2NET_HOME");
  EXPECT_EQ(background::default_model_source().url, settings::u2net_model_url());

  std::vector<std::string> blip;
  for (const auto& file : models::get("blip-captioning").files) blip.push_back(file.name);
  // Compared as lists, so the order of the files has to agree as well as their names.
  EXPECT_EQ(blip, ml::kBlipFiles);
  EXPECT_EQ(settings::vision_model_repo(), "Salesforce/blip-image-captioning-base");
  EXPECT_EQ(settings::ner_model(), "savasy/bert-base-turkish-ner-cased");
  // Changed in the middle of the test: the setting and the table's folder must both follow the
  // variable at once, with nothing kept from the earlier calls.
  env.set("BEXLO_NER_MODEL", "dslim/bert-base-NER");
  EXPECT_EQ(settings::ner_model(), "dslim/bert-base-NER");
  EXPECT_EQ(models::folder(models::get("bert-turkish-ner")),
            hub::cache_path("dslim/bert-base-NER", "config.json").parent_path());

  EXPECT_EQ(ml::catalogue::qwen_1_5b.file, models::get("qwen2.5-1.5b-instruct").files.front().name);
  // This model has more than one file, and the catalogue entry names the second; at() throws if
  // the table lists only one.
  EXPECT_EQ(ml::catalogue::qwen_7b_second.file, models::get("qwen2.5-7b-instruct").files.at(1).name);
  EXPECT_EQ(models::other_folders(models::get("qwen2.5-7b-instruct")).front(),
            settings::hf_home() / "hub" / ml::catalogue::legacy_7b_folder);
}

// GoogleTest builds a new fixture for each test, so each starts with an empty directory and sees
// no files from another. A test that needs a further folder variable has to set it here or itself,
// or the path falls outside this directory.
class ModelDisk : public ::testing::Test {
 protected:
  testing_env::EnvGuard env;
  testkit::TempDir dir{"bexlo-model-disk"};
  void SetUp() override {
    env.set("BEXLO_TOOL_MODELS", (dir / "tools").string());
    env.set("HF_HOME", (dir / "hf").string());
    env.set("BEXLO_SPEECH_MODELS", (dir / "speech").string());
    env.unset("HF_HUB_CACHE");
    env.unset("BEXLO_NER_MODEL");
  }
};

// Zeros behind the four bytes that open a ggml file, so that a wrong size is the only thing to
// object to. The size must be at least 4, or the result comes out longer than asked.
std::string whisper_bytes(std::size_t size) {
  std::string body(size, '\0');
  body.replace(0, 4, "lmgg");
  return body;
}

TEST_F(ModelDisk, StatusTellsMissingPartialDamagedAndPresent) {
  const auto& edsr = models::get("edsr-x4");
  auto st = models::status(edsr);
  EXPECT_FALSE(st.present);
  EXPECT_EQ(st.bytes, 0u);

  testkit::write_file(dir / "tools" / "EDSR_x4.pb.part", std::string(1234, 'x'));
  st = models::status(edsr);
  EXPECT_FALSE(st.present);
  EXPECT_EQ(st.partial_bytes, 1234u);

  // The .part file is still there. The complete file decides the status, and its 5000 bytes are
  // reported without the other 1234.
  testkit::write_file(dir / "tools" / "EDSR_x4.pb", std::string(5000, 'x'));
  st = models::status(edsr);
  EXPECT_TRUE(st.present);
  EXPECT_EQ(st.bytes, 5000u);

  // A published size that does not match, and a file of the wrong kind.
  const auto& speech = models::get("whisper-large-v3-turbo");
  testkit::write_file(dir / "speech" / "ggml-large-v3-turbo-q5_0.bin", whisper_bytes(4096));
  st = models::status(speech);
  EXPECT_FALSE(st.present);
  EXPECT_NE(st.files[0].problem.find("expected 574041195"), std::string::npos) << st.files[0].problem;

  const auto& qwen = models::get("qwen2.5-1.5b-instruct");
  const fs::path gguf = models::file_path(qwen, qwen.files.front());
  // What a download leaves when a server answers with a web page: the file exists and has a size,
  // but does not begin like a GGUF file.
  testkit::write_file(gguf, "<html>Not here</html>" + std::string(100, ' '));
  st = models::status(qwen);
  EXPECT_FALSE(st.present);
  EXPECT_EQ(st.files[0].problem, "is not a model file of the expected kind");
  // 104 bytes pass, so for this model the opening bytes decide and no size is compared.
  testkit::write_file(gguf, "GGUF" + std::string(100, '\0'));
  EXPECT_TRUE(models::status(qwen).present);

  // The recogniser: the optional tokenizer file may be absent, and the
  // older weights file stands in for the newer one.
  const auto& ner = models::get("bert-turkish-ner");
  const fs::path folder = models::folder(ner);
  for (const char* name : {"config.json", "vocab.txt"}) testkit::write_file(folder / name, "{}");
  // The weights are still missing, and unlike the tokenizer file they are required.
  EXPECT_FALSE(models::status(ner).present);
  testkit::write_file(folder / "pytorch_model.bin", "weights");
  st = models::status(ner);
  EXPECT_TRUE(st.present);
  // The fourth entry is the weights, and it carries the name of the file actually found.
  EXPECT_EQ(st.files[3].name, "pytorch_model.bin");
}

TEST_F(ModelDisk, AKnownHashDecidesAndIsRememberedPerFile) {
  // A model of this test's own making, so the hash is known.
  models::Model model{"hashed", {"upscale"}, "test"};
  // SHA-256 of "hello"
  const std::string hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  // No size is given, so only the hash can tell a right file from a wrong one.
  model.files = {{"h.bin", std::nullopt, hello}};
  model.place = models::Place::tool_models;
  testkit::write_file(dir / "tools" / "h.bin", "hello");
  EXPECT_TRUE(models::status(model).present);
  // Same path and same length, one letter different: the good result remembered for the first
  // contents must not be given for these.
  testkit::write_file(dir / "tools" / "h.bin", "hellO");
  const auto st = models::status(model);
  EXPECT_FALSE(st.present);
  EXPECT_EQ(st.files[0].problem, "does not have the published SHA-256");
}

TEST_F(ModelDisk, RemovingTakesOnlyTheModelsFilesAndNeverFollowsALinkOut) {
  const auto& edsr = models::get("edsr-x4");
  const auto& pose = models::get("yolov8n-pose");
  testkit::TempDir outside{"bexlo-outside"};
  testkit::write_file(outside / "precious.txt", "keep me");
  fs::create_directories(dir / "tools");
  // The link has the model's own file name, so removal will meet it; the link has to go while its
  // target stays.
  fs::create_symlink(outside / "precious.txt", dir / "tools" / "EDSR_x4.pb");
  testkit::write_file(dir / "tools" / "EDSR_x4.pb.part", "half");
  testkit::write_file(dir / "tools" / "yolov8n-pose.onnx", "another model");
  testkit::write_file(dir / "tools" / "notes.txt", "the user's own");

  const auto removed = models::remove_files(edsr);
  // The order is part of the check: the file first, then its partial download.
  EXPECT_EQ(removed, (std::vector<fs::path>{dir / "tools" / "EDSR_x4.pb", dir / "tools" / "EDSR_x4.pb.part"}));
  // symlink_status looks at the link itself; a plain exists() follows it and would report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tools" / "EDSR_x4.pb")));
  EXPECT_EQ(testkit::read_file(outside / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::exists(dir / "tools" / "yolov8n-pose.onnx"));
  EXPECT_TRUE(fs::exists(dir / "tools" / "notes.txt"));
  EXPECT_TRUE(models::status(pose).present);
  EXPECT_TRUE(models::remove_files(edsr).empty()) << "nothing left to remove";

  // Both places of the speech model.
  const auto& speech = models::get("whisper-large-v3-turbo");
  // One byte is no valid model, yet the file must go: removal does not depend on the status being
  // good.
  testkit::write_file(dir / "speech" / "ggml-large-v3-turbo-q5_0.bin", "x");
  testkit::write_file(models::file_path(speech, speech.files.front()), "y");
  EXPECT_EQ(models::remove_files(speech).size(), 2u);
}

}  // namespace
