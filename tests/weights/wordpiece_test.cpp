/*
 * Checks how text is cut into vocabulary pieces and put back together, with Turkish letters as the
 * hard case. Most tests build a tokenizer over one small shared vocabulary, run text through it
 * and compare the pieces as strings, while others look at ids, byte offsets and word numbers. Case
 * and accent handling come from the options, so the same word can give different pieces in
 * different tests. The last test reads the vocabulary and options from files and checks which
 * files are refused.
 */
#include "ml/wordpiece.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

// A token's position is its id, and the first id after the list goes to an added token. Entries
// such as "çok" and "cok" are both present on purpose for the tests: which one is found shows
// whether accents were stripped.
const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "Ayşe", "İstanbul", "'", "a",
                                        "git",   "##ti",  ".",     "café",  "cafe",   "ışık", "##ı",      "ğ", "##ü",
                                        "##ö",   "##ç",   "çok",   "cok",   "izmir",  ",",    "b",        "$", "5",
                                        "##a",   "Ali",   "##nin", "ş",     "güzel",  "ö",    "ü"};

// Goes through the ids and back to strings, so a word that is not in the vocabulary shows up as
// [UNK] and not as its own text.
std::vector<std::string> pieces(const WordPieceTokenizer& t, std::string_view text) {
  std::vector<std::string> out;
  for (const WordPieceToken& token : t.tokenize(text)) out.push_back(t.token_of(token.id));
  return out;
}

using Pieces = std::vector<std::string>;

// Leaving strip_accents unset lets it follow lower_case: the uncased test strips accents without
// asking for it, and needs an explicit false to keep them.
WordPieceOptions options(bool lower_case, std::optional<bool> strip_accents = std::nullopt,
                         std::size_t max_chars = 100) {
  WordPieceOptions o;
  o.lower_case = lower_case;
  o.strip_accents = strip_accents;
  o.max_chars_per_word = max_chars;
  return o;
}

TEST(WordPiece, CasedVocabularyKeepsCaseAccentsAndTurkishLetters) {
  const WordPieceTokenizer t(vocab);
  // The longest match from the left wins: "ışıkı" takes "ışık" and then "##ı". If a remainder has
  // no piece the whole word is unknown, so "Alizzz" gives one [UNK] and not "Ali" plus something.
  const std::pair<std::string, Pieces> cases[] = {
      {"Ayşe İstanbul'a gitti.", {"Ayşe", "İstanbul", "'", "a", "git", "##ti", "."}},
      {"café", {"café"}},
      {"Café", {"[UNK]"}},
      {"ışıkı", {"ışık", "##ı"}},
      {"ğüöç ş ö ü", {"ğ", "##ü", "##ö", "##ç", "ş", "ö", "ü"}},
      {"güzel çok", {"güzel", "çok"}},
      {"istanbul", {"[UNK]"}},  // case matters: the vocabulary has only "İstanbul"
      {"a,b $5", {"a", ",", "b", "$", "5"}},
      {"  a\t\n\u00a0b\u200b ", {"a", "b"}},  // no-break space splits, a zero-width space is dropped
      {"Alinin Alizzz", {"Ali", "##nin", "[UNK]"}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(t, text), want) << text;
}

TEST(WordPiece, UncasedVocabularyLowersAndStripsAccents) {
  const WordPieceTokenizer t(vocab, options(true));
  const std::pair<std::string, Pieces> cases[] = {
      {"CAFÉ Café", {"cafe", "cafe"}},
      {"ÇOK", {"cok"}},
      {"İZMİR İzmir", {"izmir", "izmir"}},  // "İ" lowers to "i" and a combining dot, which goes with the accents
      {"A,B", {"a", ",", "b"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pieces(t, text), want) << text;
  // lower case without stripping accents
  const WordPieceTokenizer keep(vocab, options(true, false));
  EXPECT_EQ(pieces(keep, "CAFÉ ÇOK"), (Pieces{"café", "çok"}));
}

TEST(WordPiece, WordsLongerThanTheLimitAreUnknownWhole) {
  const WordPieceTokenizer t(vocab);
  // The vocabulary has no "aa", so a run of 100 letters becomes one "a" and 99 "##a". One more
  // letter passes the default limit of 100 and the word turns into a single [UNK].
  Pieces hundred{"a"};
  hundred.insert(hundred.end(), 99, "##a");
  EXPECT_EQ(pieces(t, std::string(100, 'a')), hundred);
  EXPECT_EQ(pieces(t, std::string(101, 'a')), (Pieces{"[UNK]"}));
  // the limit counts characters, not bytes: "ışık" is 4 characters in 7 bytes
  const WordPieceTokenizer small(vocab, options(false, std::nullopt, 3));
  EXPECT_EQ(pieces(small, "ışık ışıkı"), (Pieces{"[UNK]", "[UNK]"}));
  // With a limit of 3, "aaa" is still split and "aaaa" is not.
  EXPECT_EQ(pieces(small, "a aaa aaaa"), (Pieces{"a", "a", "##a", "##a", "[UNK]"}));
}

TEST(WordPiece, OffsetsPointAtTheOriginalTextAndWordsGroupPieces) {
  const WordPieceTokenizer t(vocab);
  const std::string text = "  Ayşe\tgitti, Alizzz.";
  const auto tokens = t.encode(text);
  // Six pieces plus the opening and closing special tokens make eight.
  ASSERT_EQ(tokens.size(), 8u);
  EXPECT_TRUE(tokens.front().special);
  EXPECT_EQ(tokens.front().id, t.cls_id());
  EXPECT_EQ(tokens.back().id, t.sep_id());
  // Punctuation counts as a word of its own, and pieces of one word share its number. The unknown
  // word still covers its full text.
  const std::pair<std::string, int> want[] = {{"Ayşe", 0}, {"git", 1}, {"ti", 1}, {",", 2}, {"Alizzz", 3}, {".", 4}};
  for (std::size_t i = 0; i < 6; ++i) {
    const WordPieceToken& token = tokens[i + 1];
    // Offsets are bytes. "Ayşe" starts after two spaces and takes 5 bytes, so it runs from 2 to 7,
    // with the end excluded.
    EXPECT_EQ(text.substr(token.begin, token.end - token.begin), want[i].first) << i;
    EXPECT_EQ(token.word, want[i].second) << i;
    EXPECT_FALSE(token.special);
  }
  // uncased: the offsets still cover the original letters
  const WordPieceTokenizer uncased(vocab, options(true));
  const std::string upper = "x İZMİR";
  const auto u = uncased.tokenize(upper);
  ASSERT_EQ(u.size(), 2u);
  // Lowering "İ" changes its byte length, from 2 bytes to 3 with the combining dot. Offsets taken
  // from the lowered text would therefore miss the original word.
  EXPECT_EQ(upper.substr(u[1].begin, u[1].end - u[1].begin), "İZMİR");
}

TEST(WordPiece, SpecialAndAddedTokensStandWhole) {
  WordPieceTokenizer t(vocab, options(true));
  const std::int32_t dec = t.add_token("[DEC]");
  EXPECT_EQ(dec, static_cast<std::int32_t>(vocab.size()));
  // Adding a known token again returns its existing id and does not grow the vocabulary.
  EXPECT_EQ(t.add_token("[DEC]"), dec);
  // Special tokens are cut out before lowering, so they keep their capitals and need no spaces
  // around them. "Ayşe" becomes "ayse", which has no match.
  EXPECT_EQ(pieces(t, "[DEC]Ayşe[SEP] [MASK]"), (Pieces{"[DEC]", "[UNK]", "[SEP]", "[MASK]"}));
  EXPECT_TRUE(t.is_special(dec));
  // Decoding drops special tokens by default; passing false keeps them in the text.
  EXPECT_EQ(t.decode({dec, t.id_of("cafe").value(), t.sep_id()}), "cafe");
  EXPECT_EQ(t.decode({dec, t.id_of("cafe").value()}, false), "[DEC] cafe");
}

TEST(WordPiece, DecodeJoinsPiecesAndTidiesPunctuation) {
  const WordPieceTokenizer t(vocab);
  const auto ids = t.encode_ids("Ayşe İstanbul'a gitti, ışıkı.");
  EXPECT_EQ(t.decode(ids), "Ayşe İstanbul'a gitti, ışıkı.");
  // The unknown token is left out like the other special ones.
  EXPECT_EQ(t.decode({t.unk_id(), t.id_of("a").value()}), "a");
  // Valid ids end at size minus one, so the size itself is the first that must throw.
  EXPECT_THROW(t.token_of(static_cast<std::int32_t>(vocab.size())), std::out_of_range);
}

TEST(WordPiece, ReadsVocabularyAndTokenizerConfigFiles) {
  testkit::TempDir dir;
  std::string file;
  for (const std::string& token : vocab) file += token + "\n";
  testkit::write_file(dir / "vocab.txt", file);
  testkit::write_file(dir / "tokenizer_config.json", R"({"do_lower_case": true, "strip_accents": false})");
  // This local variable hides the helper function of the same name for the rest of the test.
  const auto options = WordPieceOptions::from_config(dir / "tokenizer_config.json", {});
  EXPECT_TRUE(options.lower_case);
  EXPECT_EQ(options.strip_accents, false);
  const WordPieceTokenizer t(dir / "vocab.txt", options);
  // The file ends with a newline, and the equal size shows that this adds no empty token.
  EXPECT_EQ(t.size(), vocab.size());
  EXPECT_EQ(pieces(t, "CAFÉ"), (Pieces{"café"}));

  testkit::write_file(dir / "bad.json", "{not json");
  EXPECT_THROW(WordPieceOptions::from_config(dir / "bad.json", {}), VocabularyError);
  // This vocabulary lacks [UNK], which the tokenizer needs as the answer for words it cannot
  // split, so construction has to fail.
  testkit::write_file(dir / "nounk.txt", "[CLS]\n[SEP]\n");
  EXPECT_THROW(WordPieceTokenizer(dir / "nounk.txt"), VocabularyError);
  EXPECT_THROW(WordPieceTokenizer(dir / "absent.txt"), VocabularyError);
}

}  // namespace
}  // namespace bexlo::ml
