/*
 * Checks the text rules of the live pipeline with tables of inputs and expected results, and
 * prints the input when a row fails. The functions are called directly and keep no state between
 * calls; where earlier speech matters, the caller hands in the last tail or a list of recent
 * sentences. The rules range from comparing and cutting text, through removing stutter, overlap
 * and repeats between windows, to reading numbered replies and deriving names from addresses.
 * Several functions differ only at the edges, so the odd-looking rows are the ones to read before
 * changing a rule.
 */
#include "live/text_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bexlo::live {
namespace {

// Punctuation vanishes without leaving a space, so "İstanbul'da" becomes one word, while digits
// and the underscore stay. A plain "I" becomes "i" here, giving "işik", unlike in tr_lower, which
// gives "ışık".
TEST(LiveTextRules, NormalizeLowersAndKeepsWordsAndSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Bugün, HAVA güzel!", "bugün hava güzel"},
      // Unicode lower case gives "i" plus a combining dot, which is no word character.
      {"İstanbul'da IŞIK, 15. yıl_1!", "istanbulda işik 15 yıl_1"},
      {"…«»", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize(in), out) << in;
}

// The ratio is twice the matched characters over the length of both texts, taken after
// normalising. "abcd" and "bcda" share "bcd", so 2 * 3 / 8 = 0.75; the "a" lies on the wrong side
// of that match and does not count. Lengths are in characters, not UTF-8 bytes: "ekonomi büyüdü"
// has 14 and "ekonomi büyümedi" 16, and 2 * 13 / 30 gives 0.8667.
TEST(LiveTextRules, SimilarityIsRatcliffObershelpWithoutHeuristics) {
  struct Case {
    std::string a, b;
    double ratio;
  };
  // Reference ratios from difflib.SequenceMatcher(None, a, b, autojunk=False).
  const std::vector<Case> cases = {
      {"Bugün hava güzel.", "bugün hava güzel", 1.0},
      {"abcd", "bcda", 0.75},
      {"ekonomi büyüdü", "ekonomi büyümedi", 0.8666666666666667},
      {"", "x", 0.0},
      {"", "", 1.0},
      {"İstanbul", "istanbul", 1.0},
      {"merkez bankası faizi sabit tuttu", "merkez bankasi faizi sabit tuttu ve", 0.9253731343283582},
      // The longest match earliest in the first text wins a tie.
      {"abb aba", "abbab  a", 0.6666666666666666},
      // A popular character is not junk here (autojunk would give 0.004).
      {std::string(200, 'a') + "b", "b" + std::string(250, 'a'), 0.8849557522123894},
  };
  for (const auto& c : cases) EXPECT_NEAR(similarity(c.a, c.b), c.ratio, 1e-12) << c.a << " / " << c.b;
}

// A full stop after a digit is read as an ordinal and one after other dots as an ellipsis, so
// neither ends a sentence. Spaces may follow the mark, and one closing quote or bracket, but not
// two.
TEST(LiveTextRules, SentenceEnd) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Geldi.", true},           {"Geldi!  ", true}, {"Ne oldu?", true},         {"Dedi ki \"geldi.\"", true},
      {"Dedi ki «geldi.»", true}, {"(Geldi.)", true}, {"Dedi ki “geldi.”", true}, {"Saat 15.", false},
      {"Evet...", false},         {"Evet….", false},  {"Geldi", false},           {"", false},
      {"Geldi.\"\"", false},      {".", true},
  };
  for (const auto& [text, ends] : cases) EXPECT_EQ(ends_sentence(text), ends) << text;
}

// A cut needs a sentence mark with white space after it, so "a.b." stays whole. The digit rule
// holds even before a capital letter, as in "Saat 3. Sonra". The parts come back trimmed, and an
// empty text gives no parts at all.
TEST(LiveTextRules, SplitSentences) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Ayın 15. günü geldi.", {"Ayın 15. günü geldi."}},
      {"Geldi. Gitti.", {"Geldi.", "Gitti."}},
      {"  Ne? Evet!  Tamam.  ", {"Ne?", "Evet!", "Tamam."}},
      // The closing mark after the sentence mark is removed at a split.
      {"Dedi ki \"geldi.\" Sonra gitti.", {"Dedi ki \"geldi.", "Sonra gitti."}},
      {"Saat 3. Sonra", {"Saat 3. Sonra"}},
      {"a.b. c", {"a.b.", "c"}},
      {"", {}},
  };
  for (const auto& [text, sentences] : cases) EXPECT_EQ(split_sentences(text), sentences) << text;
}

// Cuts once, after the last sentence end, and leaves earlier sentences joined. A closing quote
// stays with the complete part here, although split_sentences drops it. Without a sentence end the
// complete part is empty and the whole text is tail, so "Saat 15. de" is still unfinished.
TEST(LiveTextRules, CompletePrefixAndTail) {
  struct Case {
    std::string text, complete, tail;
  };
  const std::vector<Case> cases = {
      {"Bugün hava güzel. Yarın", "Bugün hava güzel.", "Yarın"},
      {" Geldi. Gitti! ", "Geldi. Gitti!", ""},
      {"Dedi ki \"tamam.\" ve", "Dedi ki \"tamam.\"", "ve"},
      {"Saat 15. de", "", "Saat 15. de"},
      {"hiç nokta yok ", "", "hiç nokta yok"},
  };
  for (const auto& c : cases) {
    const PrefixAndTail got = complete_prefix_and_tail(c.text);
    EXPECT_EQ(got.complete, c.complete) << c.text;
    EXPECT_EQ(got.tail, c.tail) << c.text;
  }
}

// Two or more dots count as an ellipsis and go, while a single one stays and is pulled to the word
// before it. Runs of spaces and tabs shrink to one space, but a line break is left as it is.
TEST(LiveTextRules, CleanEllipsis) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Evet... tamam", "Evet tamam"},
      {"Evet … tamam", "Evet tamam"},
      {"Bir .. iki", "Bir iki"},
      {"Geldi .", "Geldi."},
      {"yüzde 5 % arttı , dedi", "yüzde 5% arttı, dedi"},
      {"  çok    boşluk\t\tvar  ", "çok boşluk var"},
      {"Sonunda...", "Sonunda"},
      {"tek\nsatır", "tek\nsatır"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_ellipsis(in), out) << in;
}

// Repeated blocks may be as long as six words. Words are compared without case and punctuation and
// the first copy is kept, hence "Bugün," with its comma. Two copies shrink when another word
// follows but stay when they are the whole text; four copies shrink to one even then. Words are
// joined again with single spaces, also where nothing repeats.
TEST(LiveTextRules, CollapseStutter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"şu şu şu şu konu", "şu konu"},
      {"şu şu şu şu", "şu"},
      {"ve ve geldi", "ve geldi"},
      {"Bugün, bugün hava güzel", "Bugün, hava güzel"},
      {"bir iki bir iki bir iki üç", "bir iki üç"},
      {"a b c d e f a b c d e f son", "a b c d e f son"},
      // Blocks with a word that is only punctuation are not collapsed.
      {"- - - tamam", "- - - tamam"},
      {"ve ve", "ve ve"},
      {"hava  güzel   bugün", "hava güzel bugün"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(collapse_stutter(in), out) << in;
}

// Dotted and dotless i are separate letters in Turkish: "i" pairs with "İ" and "ı" with "I", which
// the default Unicode mapping does not give. capitalize_first passes over leading punctuation to
// reach the first letter, but a leading digit ends the search, so "1250 kişi" is unchanged.
TEST(LiveTextRules, TurkishCase) {
  EXPECT_EQ(tr_lower("İSTANBUL IŞIK Çağ"), "istanbul ışık çağ");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"iyi akşamlar.", "İyi akşamlar."},
      {"ılık bir gün", "Ilık bir gün"},
      {"« şimdi", "« Şimdi"},
      {"1250 kişi", "1250 kişi"},
      {"Zaten büyük", "Zaten büyük"},
      {"...", "..."},
      {"ölçü", "Ölçü"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize_first(in), out) << in;
}

// The second argument holds the initials to look for after "Altyazı"; dots, spaces and case
// between them do not matter, and other initials are no hit. The near misses mark the limits:
// "abone ol" must end as a word, so "oldu" passes, and a web ending must not run on into more
// letters, so "Nokta.comunu" passes too.
TEST(LiveTextRules, KnownHallucinations) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Altyazı M.K.", true},
      {"altyazılar: m. k.", true},
      {"ALTYAZI - MK", true},
      {"Altyazı M.B.", false},
      {"Altyazı hazırlayan", false},
      {"İzlediğiniz için teşekkürler", true},
      {"İZLEDİĞİNİZ İÇİN TEŞEKKÜR EDERİZ", true},
      {"Kanalımıza abone ol!", true},
      {"Abone oldu.", false},
      {"Abone olmayı unutmayın", true},
      {"Bildirimleri açmayı unutmayın", true},
      {"Detaylar haber.com adresinde", true},
      {"www.ornek-site.tv", true},
      {"kaynak: ajans.com.tr bildirdi", true},
      {"Nokta.comunu yazdı", false},
      {"Saat 3.tren kalktı", false},
      {"Fiyat 1.5 lira oldu.", false},
  };
  for (const auto& [text, hit] : cases) EXPECT_EQ(is_known_hallucination(text, "MK"), hit) << text;
  EXPECT_TRUE(is_known_hallucination("Altyazı A.B.", "AB"));
  EXPECT_FALSE(is_known_hallucination("Altyazı M.K.", "AB"));
}

// Compares the first words of the text with the last words of the reference and cuts them off when
// at least min_words agree. "ekonominin" and "ekonomi" share 7 characters, 14 / 17 = 0.82, which
// is above 0.8. A single common word is left alone even when min_words is 1.
TEST(LiveTextRules, OverlapPrefixTrim) {
  struct Case {
    std::string text, reference;
    std::size_t min_words;
    std::string out;
    std::size_t removed;
  };
  const std::vector<Case> cases = {
      {"ekonomi büyüdü. Ardından faiz açıklandı.", "ve ekonomi büyüdü", 2, "Ardından faiz açıklandı.", 2},
      // Word similarity 0.8 lets a slightly different ending match.
      {"ekonominin büyüdü dedi", "ve ekonomi büyüdü", 2, "dedi", 2},
      {"ekonomi büyüdü dedi", "ve ekonomi büyüdü", 3, "ekonomi büyüdü dedi", 0},
      {"tamamen başka bir söz", "ve ekonomi büyüdü", 2, "tamamen başka bir söz", 0},
      {"büyüdü ve", "büyüdü", 1, "büyüdü ve", 0},
      {"", "ve ekonomi", 2, "", 0},
      {"ve ekonomi", "", 2, "ve ekonomi", 0},
      // Only the reference's last 8 words count.
      {"bir iki üç dört beş altı yedi sekiz dokuz", "bir iki üç dört beş altı yedi sekiz dokuz", 2,
       "bir iki üç dört beş altı yedi sekiz dokuz", 0},
      {"iki üç dört beş altı yedi sekiz dokuz on", "bir iki üç dört beş altı yedi sekiz dokuz", 2, "on", 8},
  };
  for (const auto& c : cases) {
    const OverlapTrim got = trim_overlap_prefix(c.text, c.reference, c.min_words);
    EXPECT_EQ(got.text, c.out) << c.text;
    EXPECT_EQ(got.removed_words, c.removed) << c.text;
  }
}

// The second argument is the last tail, where two matching words are enough; the third holds
// recent sentences.
TEST(LiveTextRules, OverlapTrimAgainstTailAndRecentSentences) {
  EXPECT_EQ(apply_overlap_trim("ekonomi büyüdü. Ardından faiz açıklandı.", "ve ekonomi büyüdü", {}),
            "Ardından faiz açıklandı.");
  // A new window joining the end of one sentence and the whole next one:
  // two passes remove both.
  const std::deque<std::string> recent = {"Merkez bankası faizi sabit tuttu.", "Enflasyon beklentisi düştü."};
  EXPECT_EQ(
      apply_overlap_trim("faizi sabit tuttu. Enflasyon beklentisi düştü. Borsa yükseldi.", "beklentisi düştü.", recent),
      "Borsa yükseldi.");
  // Against a recent sentence three words must match, two are not enough.
  EXPECT_EQ(apply_overlap_trim("beklentisi düştü ama", "", {"Enflasyon beklentisi düştü."}), "beklentisi düştü ama");
  EXPECT_EQ(apply_overlap_trim("Enflasyon beklentisi düştü ama", "", {"Enflasyon beklentisi düştü."}), "ama");
}

// A sentence is dropped when it repeats a recent one or one kept earlier in the same list. The
// failure message reads the first input sentence, so a new row needs at least one.
TEST(LiveTextRules, DedupeSentences) {
  const std::deque<std::string> recent = {"Merkez bankası faizi yüzde elli de sabit tuttu."};
  struct Case {
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      // Near equal to a recent sentence.
      {{"Merkez Bankası faizi yüzde elli de sabit tuttu!"}, {}},
      // Most trigrams shared: the same sentence with a broken word.
      {{"Merkez bankası faizi yüzde elli de sabitt tuttu."}, {}},
      // Same leading words, another ending.
      {{"Merkez bankası faizi yüzde elli de indirdi."}, {}},
      // Short sentences always stay, even repeated.
      {{"Evet.", "Evet."}, {"Evet.", "Evet."}},
      // A repeat within the list itself.
      {{"Borsa güne yükselişle başladı.", "Borsa güne yükselişle başladı."}, {"Borsa güne yükselişle başladı."}},
      {{"Dolar kuru bugün yeni bir rekor kırdı."}, {"Dolar kuru bugün yeni bir rekor kırdı."}},
  };
  for (const auto& c : cases) EXPECT_EQ(dedupe_sentences(c.in, recent), c.out) << c.in.front();
  // The leading-words rule needs a similar text as well.
  EXPECT_FALSE(repeats_sentence("Merkez bankası faizi hakkında uzun bir açıklama yaptı bugün öğlen.",
                                "Merkez bankası faizi yüzde elli de sabit tuttu."));
}

// Differs from complete_prefix_and_tail in two ways: an ellipsis counts as a sentence end, and a
// text without any end is returned as complete with an empty tail, not the other way round.
TEST(LiveTextRules, SplitAtLastSentence) {
  struct Case {
    std::string text, complete, tail;
  };
  const std::vector<Case> cases = {
      {"Bugün ekonomi büyüdü. Ardından", "Bugün ekonomi büyüdü.", "Ardından"},
      {"Bir. İki?", "Bir. İki?", ""},
      {"Evet... ama", "Evet...", "ama"},
      {"nokta yok", "nokta yok", ""},
  };
  for (const auto& c : cases) {
    const PrefixAndTail got = split_at_last_sentence(c.text);
    EXPECT_EQ(got.complete, c.complete) << c.text;
    EXPECT_EQ(got.tail, c.tail) << c.text;
  }
}

// An entry starts at a number with a dot at the start of a line and runs to the next such line, so
// further lines belong to it. "30'da" has no dot after its number and continues the first entry.
// Text before the first number is dropped, and a reply without numbers gives an empty list.
TEST(LiveTextRules, ParseNumbered) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"1. Bir.\n2. İki.\n3. Üç.", {"Bir.", "İki.", "Üç."}},
      {"  Düzeltmeler:\n1.  Bir\nsatır daha\n2.İki  \n", {"Bir\nsatır daha", "İki"}},
      // The numbers are not compared, only counted.
      {"3. c\n1. a", {"c", "a"}},
      {"1. Saat 15.\n30'da", {"Saat 15.\n30'da"}},
      {"cevap yok", {}},
  };
  for (const auto& [reply, entries] : cases) EXPECT_EQ(parse_numbered(reply), entries) << reply;
}

// The identifier falls back to "yayin" where no fitting v value or path is found; "abc" is too
// short for it but still serves as a short name. A v value is decoded and its first 20 word
// characters and hyphens are kept, the "+" vanishing as a space. An address that cannot be parsed
// still yields an identifier, while its short name comes from the whole address.
TEST(LiveTextRules, BroadcastVideoIdAndShortName) {
  struct Case {
    std::string url, id, short_name;
  };
  const std::vector<Case> cases = {
      {"https://www.youtube.com/watch?v=abcDEF123", "abcDEF123", "abcDEF123"},
      {"https://youtu.be/abc-DEF_12?t=5", "abc-DEF_12", "abc-DEF_12"},
      {"https://www.youtube.com/watch?v=abc", "yayin", "abc"},
      {"https://www.youtube.com/watch?feature=x&v=%C3%A7ok-uzun-kimlik+ile-dolu-bir-deger", "yayin",
       "çok-uzun-kimlikile-d"},
      {"https://www.youtube.com/live?x=1&v=AbCdEfGhIjKl", "AbCdEfGhIjKl", "AbCdEfGhIjKl"},
      // 40 characters, no video identifier: the last 20 word characters and hyphens.
      {"https://example.org/canli/yayin-akisi-01", "yayin", "gcanliyayin-akisi-01"},
      {"???", "yayin", "yayin"},
      {"http://[::1/watch?v=abcdefgh", "abcdefgh", "http1watchvabcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broadcast_video_id(c.url), c.id) << c.url;
    EXPECT_EQ(address_short_name(c.url), c.short_name) << c.url;
  }
}

}  // namespace
}  // namespace bexlo::live
