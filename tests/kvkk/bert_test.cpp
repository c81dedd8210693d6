#include "ml/bert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/json.h"
#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

const std::filesystem::path fixtures = BEXLO_TINY_BERT;

BertFiles files(const std::filesystem::path& folder, const std::string& weights) {
  return {folder / "config.json", folder / "vocab.txt", folder / "tokenizer_config.json", folder / weights};
}

class TinyBertForward : public testing::TestWithParam<const char*> {};

// Our forward pass against the reference computed by plain tensor operations
// over the same weights (the committed outputs), through both weight formats:
// one sequence, a batch whose second sequence is padded behind its mask, and
// a sequence as long as the model's positions.
TEST_P(TinyBertForward, AgreesWithTheReferenceComputation) {
  const BertTokenClassifier model(files(fixtures / "random", GetParam()));
  EXPECT_EQ(model.labels(), (std::vector<std::string>{"O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG"}));
  const Json cases = Json::parse(testkit::read_file(BEXLO_TINY_BERT_REFERENCE));
  ASSERT_EQ(cases.size(), 3u);
  for (const Json& c : cases) {
    const auto ids = c["ids"].get<std::vector<std::vector<std::int32_t>>>();
    const auto mask = c["mask"].get<std::vector<std::vector<std::int32_t>>>();
    const auto want = c["logits"].get<std::vector<double>>();
    const std::vector<float> got = model.logits(ids, mask);
    ASSERT_EQ(got.size(), want.size());
    const std::size_t length = ids[0].size();
    for (std::size_t b = 0; b < ids.size(); ++b) {
      for (std::size_t t = 0; t < length; ++t) {
        if (mask[b][t] == 0) continue;  // padding rows are not defined by the model
        for (std::size_t k = 0; k < 7; ++k) {
          const std::size_t i = (b * length + t) * 7 + k;
          EXPECT_NEAR(got[i], want[i], 1e-4) << "sequence " << b << " token " << t << " label " << k;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(WeightFormats, TinyBertForward, testing::Values("pytorch_model.bin", "model.safetensors"));

TEST(TinyBert, PaddingDoesNotChangeTheRealTokens) {
  const BertTokenClassifier model(files(fixtures / "random", "model.safetensors"));
  const std::vector<std::int32_t> ids{2, 5, 6, 3};
  const auto alone = model.logits({ids}, {{1, 1, 1, 1}});
  const auto padded = model.logits({{2, 5, 6, 3, 0, 0, 0}}, {{1, 1, 1, 1, 0, 0, 0}});
  for (std::size_t i = 0; i < alone.size(); ++i) EXPECT_NEAR(alone[i], padded[i], 1e-5) << i;
  // without the mask the padding is read and the answer changes
  const auto unmasked = model.logits({{2, 5, 6, 3, 0, 0, 0}}, {{1, 1, 1, 1, 1, 1, 1}});
  double difference = 0;
  for (std::size_t i = 0; i < alone.size(); ++i)
    difference = std::max(difference, std::abs(double(alone[i]) - unmasked[i]));
  EXPECT_GT(difference, 1e-3);
}

TEST(TinyBert, RefusesInputItCannotRead) {
  const BertTokenClassifier model(files(fixtures / "random", "model.safetensors"));
  EXPECT_EQ(model.max_tokens(), 40u);
  EXPECT_THROW(model.logits({std::vector<std::int32_t>(41, 5)}, {std::vector<std::int32_t>(41, 1)}),
               std::invalid_argument);
  EXPECT_THROW(model.logits({{2, 9999, 3}}, {{1, 1, 1}}), std::invalid_argument);
  EXPECT_THROW(model.logits({{2, 5, 3}, {2, 3}}, {{1, 1, 1}, {1, 1}}), std::invalid_argument);
}

// The labelled fixture gives each known word its label; pieces of a word and
// words of one name join, and text longer than one window is read whole.
TEST(TinyBert, RecognisesEntitiesWithTheirOriginalWords) {
  const BertTokenClassifier model(files(fixtures / "labelled", "pytorch_model.bin"));
  const std::string text = "Bugün Ahmet Yılmaz  Ankara'ya gitti, Mehmetcan de Aselsan Holding için geldi.";
  std::vector<std::pair<std::string, std::string>> got;
  for (const TokenEntity& e : model.recognise(text)) {
    got.emplace_back(e.group, e.word);
    EXPECT_EQ(text.substr(e.begin, e.end - e.begin), e.word);
    EXPECT_GT(e.score, 0.5f);
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"PER", "Ahmet Yılmaz"}, {"LOC", "Ankara"}, {"PER", "Mehmetcan"}, {"ORG", "Aselsan Holding"}}));

  // 120 words: several windows of 38 pieces; the names at the far end are
  // found where they stand
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "bir gün ";
  long_text += "Ayşe Kaya İstanbul";
  const auto far = model.recognise(long_text);
  ASSERT_EQ(far.size(), 2u);
  EXPECT_EQ(far[0].word, "Ayşe Kaya");
  EXPECT_EQ(far[1].group, "LOC");
  EXPECT_EQ(far[1].word, "İstanbul");
  EXPECT_EQ(far[1].end, long_text.size());
  EXPECT_TRUE(model.recognise("  \n ").empty());
}

TEST(TinyBert, LoadFailuresNameTheProblem) {
  testkit::TempDir dir;
  const auto random = fixtures / "random";
  for (const char* f : {"config.json", "vocab.txt", "tokenizer_config.json", "model.safetensors"})
    std::filesystem::copy_file(random / f, dir / f);
  auto config = Json::parse(testkit::read_file(random / "config.json"));
  const auto expect_error = [&](const Json& changed, const std::string& words) {
    testkit::write_file(dir / "config.json", changed.dump());
    try {
      BertTokenClassifier model(files(dir.path(), "model.safetensors"));
      ADD_FAILURE() << "loaded with " << changed.dump();
    } catch (const BertLoadError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(words));
    }
  };
  Json wider = config;
  wider["hidden_size"] = 64;
  expect_error(wider, "bert.embeddings.word_embeddings.weight");
  Json deeper = config;
  deeper["num_hidden_layers"] = 3;
  expect_error(deeper, "bert.encoder.layer.2.");
  Json no_labels = config;
  no_labels.erase("id2label");
  expect_error(no_labels, "id2label");
  testkit::write_file(dir / "config.json", config.dump());
  EXPECT_THROW(BertTokenClassifier(files(dir.path(), "absent.bin")), BertLoadError);
  testkit::write_file(dir / "broken.bin", "not weights");
  EXPECT_THROW(BertTokenClassifier(files(dir.path(), "broken.bin")), BertLoadError);
}

}  // namespace
}  // namespace bexlo::ml
