// The repetition clean-up and the similarity ratio under it. Expected ratios
// were worked out with the common implementation of the algorithm (Python's
// difflib.SequenceMatcher, isjunk None, autojunk on) when these cases were
// written; the figures are committed, not computed here.
#include "tools/summarize/cleanup.h"

#include <gtest/gtest.h>

#include "tools/summarize/sequence_ratio.h"

using namespace bexlo::tools::summarize;

namespace {

const std::string kLongEarlier =
    "the committee reviewed the annual budget and approved the new plan for the regional transport network after a "
    "long debate about costs, timing and the expected benefits for commuters in the northern districts of the city";

TEST(SequenceRatio, MatchesKnownValues) {
  std::string changed = kLongEarlier;
  changed.replace(changed.find("approved"), 8, "rejected");
  changed.replace(changed.find("long"), 4, "short");
  const struct {
    std::string a;
    std::string b;
    double ratio;
  } cases[] = {
      {"abcd", "bcde", 0.75},
      {"", "", 1.0},
      {"", "abc", 0.0},
      {"abc", "abc", 1.0},
      // Not symmetric: the longest block is found first, and what is left
      // around it differs.
      {"tide", "diet", 0.25},
      {"diet", "tide", 0.5},
      {"kitten sitting", "sitting kitten", 0.5},
      // Characters, not bytes: İ is one character (and not i).
      {"istanbul", "İstanbul", 0.875},
      {"bu rapor şirketin yıllık gelirlerini ve giderlerini ayrıntılı olarak açıklıyor",
       "bu rapor şirketin yıllık gelirlerini ve harcamalarını ayrıntılı olarak açıklıyor", 0.8987341772151899},
      // 219 characters: spaces and common letters are popular. Without the
      // popularity rule this pair gives 0.9612756264236902; without widening
      // the blocks by popular characters afterwards, 0.0364...
      {changed, kLongEarlier, 0.9521640091116174},
      // Popularity makes the first block the short common head "the annual
      // budget..." cannot start from: 0.9366515837104072 without the rule.
      {"our council examined the annual budget and approved the new plan for the regional transport network after a "
       "long debate about costs and timing and the expected benefits for commuters in the northern districts of the "
       "city",
       "the committee reviewed the annual budget and approved the new plan for the regional transport network after "
       "a long debate about costs and timing and the expected benefits for commuters in the northern districts of "
       "the city",
       0.3167420814479638},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(sequence_ratio(c.a, c.b), c.ratio, 1e-12) << "'" << c.a << "' against '" << c.b << "'";
  }
}

TEST(SequenceRatio, PopularityStartsAtTwoHundredCharactersOfTheSecondString) {
  // Past 200 characters, "x" (4 times, more than 200 / 100 + 1) and "-" are
  // popular in b: no block can start, and "y" is not there to begin one.
  const std::string b199 = "xxxx" + std::string(195, '-');
  const std::string b200 = "xxxx" + std::string(196, '-');
  EXPECT_NEAR(sequence_ratio("yxxxx", b199), 8.0 / 204.0, 1e-12);
  EXPECT_NEAR(sequence_ratio("yxxxx", b200), 0.0, 1e-12);
  // The rule looks at the second string only.
  EXPECT_NEAR(sequence_ratio(b200, "yxxxx"), 8.0 / 205.0, 1e-12);
  // An empty first block is still widened by equal characters: "xxxx" at
  // the start of both.
  EXPECT_NEAR(sequence_ratio("xxxx", b200), 8.0 / 204.0, 1e-12);
}

TEST(NormalizedWords, FoldCaseAndTrimApostrophesAndHyphens) {
  EXPECT_EQ(
      normalized_words("İSTANBUL'un 'güzel' semtleri - e-posta ’adres’ ÇOK_iyi 42."),
      (std::vector<std::string>{"i\xCC\x87stanbul'un", "güzel", "semtleri", "e-posta", "adres", "çok_iyi", "42"}));
  EXPECT_EQ(normalized_words("Straße STRASSE"), (std::vector<std::string>{"strasse", "strasse"}));
  EXPECT_TRUE(normalized_words(" -- ' … ").empty());
}

TEST(Deduplicate, CleansWhatSmallModelsRepeat) {
  const struct {
    std::string output;
    std::string cleaned;
  } cases[] = {
      {"", ""},
      {"   \n ", ""},
      {"Bir iki üç dört, bir iki üç dört. Son.", "Bir iki üç dört.\nSon."},
      {"çok çok çok güzel", "çok güzel"},
      {"çok çok güzel", "çok çok güzel"},
      {"ÇOK çok Çok çok güzel bir gün", "ÇOK güzel bir gün"},
      // Separators of any kind between copies, case ignored.
      {"Hemen gel buraya – hemen gel buraya: HEMEN GEL BURAYA; hemen gel buraya sonra git",
       "Hemen gel buraya sonra git"},
      // The longest phrase wins, and collapsing repeats until nothing changes.
      {"a b c d e a b c d e a b c d e f", "a b c d e f"},
      {"bir iki üç bir iki üç bir iki üç bir iki üç dört beş", "bir iki üç dört beş"},
      // A copy must end where a word ends.
      {"bir iki üç bir iki üçüncü", "bir iki üç bir iki üçüncü"},
      // Two words are no phrase.
      {"iki kelime iki kelime", "iki kelime iki kelime"},
      // Loops are found within a line only; the repeated line then goes as a
      // duplicate sentence.
      {"a b c\na b c\nx y z", "a b c\nx y z"},
      // Sentences: after . ! ? and white space, and at line breaks.
      {"Version 2.5 is out!  Really?\n\n\nYes it is", "Version 2.5 is out!\nReally?\nYes it is"},
      // Seven words or more, one word different, ratio 0.93: dropped.
      {"The quick brown fox jumps over the lazy dog. The quick brown fox leaps over the lazy dog.",
       "The quick brown fox jumps over the lazy dog."},
      // Ratio 0.899 and word-set overlap 0.82: kept.
      {"Bu rapor şirketin yıllık gelirlerini ve giderlerini ayrıntılı olarak açıklıyor. Bu rapor şirketin yıllık "
       "gelirlerini ve harcamalarını ayrıntılı olarak açıklıyor.",
       "Bu rapor şirketin yıllık gelirlerini ve giderlerini ayrıntılı olarak açıklıyor.\nBu rapor şirketin yıllık "
       "gelirlerini ve harcamalarını ayrıntılı olarak açıklıyor."},
      // Under seven words only an exact repeat (by normalised words) goes.
      {"Ankara is a big city. Izmir has a nice coast.", "Ankara is a big city.\nIzmir has a nice coast."},
      {"Çok güzel oldu. ÇOK GÜZEL OLDU! çok, güzel - oldu", "Çok güzel oldu."},
      {"One two three four five six seven. One two three four five six eight.",
       "One two three four five six seven.\nOne two three four five six eight."},
      // The same words in another order: ratio 0.84, word sets equal.
      {"The council approved the new budget for local schools on Monday. On Monday the council approved the new "
       "budget for local schools.",
       "The council approved the new budget for local schools on Monday."},
      // Same word set, but four words longer.
      {"The council approved the new budget for local schools on Monday. On Monday the council approved the new "
       "budget for local schools and the new budget.",
       "The council approved the new budget for local schools on Monday.\nOn Monday the council approved the new "
       "budget for local schools and the new budget."},
      // Long sentences: with the popularity rule the ratio is 0.32 (0.94
      // without it), the word sets overlap 0.84: both kept.
      {"The committee reviewed the annual budget and approved the new plan for the regional transport network after "
       "a long debate about costs and timing and the expected benefits for commuters in the northern districts of "
       "the city. Our council examined the annual budget and approved the new plan for the regional transport "
       "network after a long debate about costs and timing and the expected benefits for commuters in the northern "
       "districts of the city.",
       "The committee reviewed the annual budget and approved the new plan for the regional transport network after "
       "a long debate about costs and timing and the expected benefits for commuters in the northern districts of "
       "the city.\nOur council examined the annual budget and approved the new plan for the regional transport "
       "network after a long debate about costs and timing and the expected benefits for commuters in the northern "
       "districts of the city."},
      // A near duplicate of any earlier sentence, not only the last one.
      {"The quick brown fox jumps over the lazy dog. Something else. The quick brown fox leaps over the lazy dog.",
       "The quick brown fox jumps over the lazy dog.\nSomething else."},
  };
  for (const auto& c : cases) EXPECT_EQ(deduplicate_generated_text(c.output), c.cleaned) << c.output;
}

TEST(NearDuplicate, ComparesNormalisedWords) {
  EXPECT_TRUE(is_near_duplicate("Aynı cümle.", "aynı, CÜMLE"));
  EXPECT_FALSE(is_near_duplicate("...", "..."));  // no words: never a duplicate
  EXPECT_FALSE(is_near_duplicate("one two three four five six seven", "one two three four five six eight"));
  EXPECT_TRUE(
      is_near_duplicate("the quick brown fox leaps over the lazy dog", "the quick brown fox jumps over the lazy dog"));
}

TEST(FinalizeSummary, NeverEndsInHalfASentenceWhenCut) {
  const struct {
    std::string output;
    bool truncated;
    std::string summary;
  } cases[] = {
      {"A b c. D e f. G h", true, "A b c.\nD e f."},
      {"A b c. D e f. G h", false, "A b c.\nD e f.\nG h"},
      {"A b c. D e f…", true, "A b c.\nD e f…"},
      {"A b c. D e f?", true, "A b c.\nD e f?"},
      {"no sentence ends here", true, "no sentence ends here"},
      // A point inside a number ends no sentence.
      {"Version 2.5 is out. It costs 3.5", true, "Version 2.5 is out."},
      {"Bir iki üç dört, bir iki üç dört. Son", true, "Bir iki üç dört."},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(finalize_summary(c.output, c.truncated), c.summary) << c.output;
}

}  // namespace
