#include <gtest/gtest.h>

#include "ml/token_entities.h"

namespace bexlo::ml {
namespace {

const std::vector<std::string> labels{"O", "B-PER", "I-PER", "B-LOC", "I-LOC", "B-ORG", "I-ORG", "MISC"};

struct Piece {
  std::string text;  // as it stands in the sentence
  int word;
  std::string label;  // the one the logits favour
  bool special = false;
};

// A sentence made of pieces, one logit row each (the favoured label 4.0, the
// rest 0), and what aggregation gives back as (group, word) pairs.
std::vector<std::pair<std::string, std::string>> run(const std::vector<Piece>& pieces, std::string separator = " ") {
  std::string text;
  std::vector<WordPieceToken> tokens;
  std::vector<float> logits;
  int last_word = -2;
  for (const Piece& p : pieces) {
    WordPieceToken t;
    t.special = p.special;
    t.word = p.word;
    if (!p.special) {
      if (!text.empty() && p.word != last_word) text += separator;
      t.begin = text.size();
      text += p.text;
      t.end = text.size();
      last_word = p.word;
    }
    tokens.push_back(t);
    for (const std::string& l : labels) logits.push_back(l == p.label ? 4.0f : 0.0f);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const TokenEntity& e : aggregate_simple(tokens, logits, labels, text)) {
    EXPECT_EQ(text.substr(e.begin, e.end - e.begin), e.word);
    out.emplace_back(e.group, e.word);
  }
  return out;
}

using Groups = std::vector<std::pair<std::string, std::string>>;

TEST(SimpleAggregation, GroupsPiecesAsTheHubPipelineDoes) {
  const std::pair<std::vector<Piece>, Groups> cases[] = {
      // B then I of one type: one entity spanning the original text
      {{{"[CLS]", -1, "B-ORG", true}, {"Ahmet", 0, "B-PER"}, {"Yılmaz", 1, "I-PER"}, {"[SEP]", -1, "B-ORG", true}},
       {{"PER", "Ahmet Yılmaz"}}},
      // word pieces of one word
      {{{"Mehmet", 0, "B-PER"}, {"can", 0, "I-PER"}, {"geldi", 1, "O"}}, {{"PER", "Mehmetcan"}}},
      // a new B- starts a new entity even of the same type
      {{{"Ali", 0, "B-PER"}, {"Veli", 1, "B-PER"}}, {{"PER", "Ali"}, {"PER", "Veli"}}},
      // an I- after O opens an entity; a change of type closes one
      {{{"ve", 0, "O"}, {"Ankara", 1, "I-LOC"}, {"Aselsan", 2, "I-ORG"}}, {{"LOC", "Ankara"}, {"ORG", "Aselsan"}}},
      // a label without B-/I- continues its own kind
      {{{"x", 0, "MISC"}, {"y", 1, "MISC"}, {"z", 2, "O"}}, {{"MISC", "x y"}}},
      // O only
      {{{"bir", 0, "O"}, {"gün", 1, "O"}}, {}},
      // the I- piece of one type right after a B- of another does not join it
      {{{"İstanbul", 0, "B-LOC"}, {"Holding", 1, "I-ORG"}}, {{"LOC", "İstanbul"}, {"ORG", "Holding"}}},
  };
  for (const auto& [pieces, want] : cases) EXPECT_EQ(run(pieces), want);
  // the word comes from the text between the first and last piece, spacing as written
  EXPECT_EQ(run({{"Ayşe", 0, "B-PER"}, {"Kaya", 1, "I-PER"}}, "\n  "), (Groups{{"PER", "Ayşe\n  Kaya"}}));
}

TEST(SimpleAggregation, ScoresAreTheMeanProbabilityOfThePieces) {
  const std::vector<std::string> two{"O", "B-PER"};
  std::vector<WordPieceToken> tokens(2);
  tokens[0] = {0, 0, 3, 0, false};
  tokens[1] = {0, 4, 7, 1, false};
  // softmax([0, 2]) favours B-PER with 0.8808; softmax([0, 0]) ties and picks O
  const auto groups = aggregate_simple(tokens, {0.0f, 2.0f, 0.0f, 0.0f}, two, "Ali ile");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].word, "Ali");
  EXPECT_NEAR(groups[0].score, 0.880797, 1e-5);
  EXPECT_THROW(aggregate_simple(tokens, {0.0f, 1.0f, 2.0f}, two, "Ali ile"), std::invalid_argument);
}

TEST(SplitWindows, CutsBetweenWordsAndNeverDropsPieces) {
  auto pieces_of = [](const std::vector<int>& words) {
    std::vector<WordPieceToken> out;
    for (int w : words) out.push_back({0, 0, 0, w, false});
    return out;
  };
  using Windows = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(split_windows(pieces_of({0, 1, 2, 3, 4}), 5), (Windows{{0, 5}}));
  EXPECT_EQ(split_windows(pieces_of({0, 1, 1, 2, 2, 3}), 4), (Windows{{0, 3}, {3, 6}}));
  // one word longer than a window is cut inside it
  EXPECT_EQ(split_windows(pieces_of({0, 0, 0, 0, 0, 1}), 2), (Windows{{0, 2}, {2, 4}, {4, 6}}));
  EXPECT_TRUE(split_windows({}, 3).empty());
  EXPECT_THROW(split_windows(pieces_of({0}), 0), std::invalid_argument);
}

}  // namespace
}  // namespace bexlo::ml
