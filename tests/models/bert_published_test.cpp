// The published English recogniser (dslim/bert-base-NER, fetched by name
// through our hub client as a user's first run would) against the hub's own
// implementation of the same checkpoint, computed in the same run from the
// same files; then the redaction task on a document with names, places and
// organisations; then damaged model files and their replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/hub.h"
#include "core/json.h"
#include "core/settings.h"
#include "english_text.h"
#include "reference_env.h"
#include "ml/bert.h"
#include "testkit/temp_dir.h"
#include "tools/kvkk/recogniser.h"
#include "tools/kvkk/redact.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRepo = "dslim/bert-base-NER";

Json run_reference(const fs::path& model_dir, const std::vector<std::string>& sentences, const fs::path& work) {
  std::string text;
  for (const auto& s : sentences) text += s + "\n";
  testkit::write_file(work / "sentences.txt", text);
  models_test::run_reference_script(BEXLO_BERT_REFERENCE_SCRIPT,
                                    {model_dir.string(), (work / "sentences.txt").string(),
                                     (work / "reference.json").string(), "--threads",
                                     std::to_string(settings::cpu_threads())},
                                    std::chrono::minutes(40));
  return Json::parse(testkit::read_file(work / "reference.json"));
}

class PublishedBert : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = tools::kvkk::fetch_model_files(kRepo, nullptr);
    model_ = std::make_unique<ml::BertTokenClassifier>(files_);
  }
  static void TearDownTestSuite() { model_.reset(); }

  static ml::BertFiles files_;
  static std::unique_ptr<ml::BertTokenClassifier> model_;
};
ml::BertFiles PublishedBert::files_;
std::unique_ptr<ml::BertTokenClassifier> PublishedBert::model_;

// Token ids, every logit (within 1e-4) and the entities with their labels,
// spans and scores, sentence by sentence.
TEST_F(PublishedBert, AgreesWithTheHubImplementationOnHundredsOfSentences) {
  const testkit::TempDir work("bexlo-bert-ref");
  const std::vector<std::string> sentences = models_test::english_sentences(250, 50);
  ASSERT_GE(sentences.size(), 280u) << "the licence texts gave too few sentences";
  const Json reference = run_reference(files_.weights.parent_path(), sentences, work.path());
  ASSERT_EQ(reference["labels"].get<std::vector<std::string>>(), model_->labels());
  const Json& records = reference["records"];
  ASSERT_EQ(records.size(), sentences.size());
  const std::size_t n_labels = model_->labels().size();

  double worst = 0;
  std::size_t entity_count = 0;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const Json& rec = records[i];
    const std::string& text = sentences[i];
    ASSERT_EQ(rec["text"].get<std::string>(), text);
    const std::vector<std::int32_t> ids = model_->tokenizer().encode_ids(text);
    ASSERT_EQ(ids, rec["ids"].get<std::vector<std::int32_t>>()) << "tokens differ for: " << text;
    const std::vector<float> ours = model_->logits({ids}, {std::vector<std::int32_t>(ids.size(), 1)});
    const auto theirs = rec["logits"].get<std::vector<double>>();
    ASSERT_EQ(ours.size(), theirs.size());
    ASSERT_EQ(ours.size(), ids.size() * n_labels);
    for (std::size_t k = 0; k < ours.size(); ++k) {
      const double d = std::abs(ours[k] - theirs[k]);
      worst = std::max(worst, d);
      ASSERT_LE(d, 1e-4) << "logit " << k << " of: " << text;
    }

    const std::vector<ml::TokenEntity> found = model_->recognise(text);
    const Json& want = rec["entities"];
    ASSERT_EQ(found.size(), want.size()) << "entity count differs for: " << text;
    for (std::size_t e = 0; e < found.size(); ++e) {
      const auto begin = want[e]["begin"].get<std::size_t>();
      const auto end = want[e]["end"].get<std::size_t>();
      EXPECT_EQ(found[e].group, want[e]["group"].get<std::string>()) << text;
      EXPECT_EQ(found[e].begin, begin) << text;
      EXPECT_EQ(found[e].end, end) << text;
      EXPECT_EQ(found[e].word, text.substr(begin, end - begin)) << text;
      EXPECT_NEAR(found[e].score, want[e]["score"].get<double>(), 1e-4) << text;
    }
    entity_count += found.size();
  }
  std::cout << "[ figures ] " << sentences.size() << " sentences, " << entity_count
            << " entities identical; largest logit difference " << worst << "\n";
  // The generated sentences name at least one person, place or organisation
  // each; a recogniser that finds nothing would agree with itself vacuously.
  EXPECT_GT(entity_count, 400u);
}

// Redaction of a text document through the task: every person, place and
// organisation it names, and which of them are gone from the output.
TEST_F(PublishedBert, RedactsTheNamesOfADocument) {
  const testkit::TempDir dir("bexlo-bert-redact");
  fs::create_directories(dir / "inputs");
  fs::create_directories(dir / "outputs");
  std::vector<std::string> names;
  std::string document;
  const auto& ps = models_test::people();
  const auto& ls = models_test::places();
  const auto& os = models_test::organisations();
  for (std::size_t i = 0; i < 12; ++i) {
    const auto& p = ps[i * 2 % ps.size()];
    const std::string person = p.first + " " + p.last;
    const std::string& place = ls[i * 3 % ls.size()];
    std::string org = os[i % os.size()];
    document += "On Monday " + person + " flew to " + place + " for a conference organised by " + org + ".\n";
    // "the" is not part of the name the recogniser is asked to find
    if (org.starts_with("the ")) org = org.substr(4);
    names.insert(names.end(), {p.first, p.last, place, org});
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  testkit::write_file(dir / "inputs" / "people.txt", document);

  tools::kvkk::BertRecogniser recogniser(files_);
  const tools::kvkk::RecogniserSource source = [&]() -> tools::kvkk::EntityFinder& { return recogniser; };
  const Json record = tools::kvkk::redact_file(dir / "inputs" / "people.txt", Json::parse(R"(["name", "address", "other"])"),
                                               {dir / "inputs", dir / "outputs"}, source);
  ASSERT_FALSE(record.contains("error")) << record.dump();
  const std::string redacted = testkit::read_file(dir / "outputs" / "redacted_people.txt");
  std::vector<std::string> missed;
  for (const auto& n : names) {
    // a name is missed while it still stands in the output
    if (redacted.find(n) != std::string::npos) missed.push_back(n);
  }
  const double recall = 1.0 - static_cast<double>(missed.size()) / static_cast<double>(names.size());
  std::cout << "[ figures ] redaction recall " << recall << " (" << names.size() - missed.size() << " of "
            << names.size() << " names removed); missed:";
  for (const auto& m : missed) std::cout << " [" << m << "]";
  std::cout << "\n";
  // Measured 0.75 here: the misses are names the model cuts inside a word
  // ("Ko" + "fi Annan" under simple aggregation, as the hub's pipeline cuts
  // them too), whose pieces then do not stand alone in the text.
  EXPECT_GE(recall, 0.7);
  EXPECT_THAT(redacted, testing::HasSubstr("[MASKED]"));
  EXPECT_THAT(redacted, testing::HasSubstr("flew to"));  // ordinary words stay
}

// A damaged model file fails the load with a message naming the file, and
// the same keeper loads once the file is put right, with nothing restarted.
// The cache holds links to the good files but for the damaged one, so no
// copy of the weights is made.
struct Damage {
  const char* name;
  const char* file;  // the file that is damaged
  void (*write)(const fs::path& good, const fs::path& damaged);
  const char* says;  // part of the message besides the file's path
};

void cut_short(const fs::path& good, const fs::path& damaged) {
  // the first megabyte, as a transfer cut off or a full disk leaves it
  std::ifstream in(good, std::ios::binary);
  std::string head(1 << 20, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  testkit::write_file(damaged, head);
}
void garbage(const fs::path&, const fs::path& damaged) { testkit::write_file(damaged, std::string(4096, '\x7f')); }
void wider_feed_forward(const fs::path& good, const fs::path& damaged) {
  Json config = Json::parse(testkit::read_file(good));
  config["intermediate_size"] = 2048;
  testkit::write_file(damaged, config.dump());
}
void more_layers(const fs::path& good, const fs::path& damaged) {
  Json config = Json::parse(testkit::read_file(good));
  config["num_hidden_layers"] = 13;
  testkit::write_file(damaged, config.dump());
}
void not_json(const fs::path&, const fs::path& damaged) { testkit::write_file(damaged, "{\"hidden_size\": 7"); }

class DamagedPublishedBert : public PublishedBert, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedPublishedBert, FailsNamingTheFileThenLoadsOnceReplaced) {
  const Damage& damage = GetParam();
  const testkit::TempDir home("bexlo-bert-damaged");
  const char* old_home = std::getenv("HF_HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HF_HOME", home.path().c_str(), 1);
  ::setenv("HF_HUB_OFFLINE", "1", 1);  // the copy below is the whole cache
  ::setenv("BEXLO_NER_MODEL", kRepo, 1);
  const fs::path cached = hub::cache_path(kRepo, "config.json").parent_path();
  fs::create_directories(cached);
  fs::path good;
  for (const fs::path& f : {files_.config, files_.vocab, files_.tokenizer_config, files_.weights}) {
    if (f.filename() == damage.file) {
      good = f;
    } else {
      fs::create_symlink(f, cached / f.filename());
    }
  }
  ASSERT_FALSE(good.empty());
  const fs::path target = cached / damage.file;
  damage.write(good, target);

  tools::kvkk::RecogniserKeeper keeper;
  try {
    keeper.get(nullptr);
    ADD_FAILURE() << "a damaged " << damage.file << " was loaded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr(target.string()));
    EXPECT_THAT(e.what(), testing::HasSubstr(damage.says));
  }
  EXPECT_FALSE(keeper.loaded());

  fs::remove(target);
  fs::create_symlink(good, target);
  const auto entities = keeper.get(nullptr).find("Angela Merkel visited Berlin.");
  EXPECT_TRUE(keeper.loaded());
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].group, "PER");
  EXPECT_EQ(entities[1].word, "Berlin");

  if (old_home != nullptr) {
    ::setenv("HF_HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HF_HOME");
  }
  ::unsetenv("HF_HUB_OFFLINE");
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPublishedBert,
    testing::Values(Damage{"WeightsCutShort", "model.safetensors", cut_short, "model.safetensors"},
                    Damage{"GarbageWeights", "model.safetensors", garbage, "model.safetensors"},
                    Damage{"ShapesNotTheConfiguration", "config.json", wider_feed_forward, "2048"},
                    Damage{"LayerTheWeightsLack", "config.json", more_layers, "layer.12"},
                    Damage{"ConfigNotJson", "config.json", not_json, "not JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bexlo
