#include "tools/kvkk/sensitive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/kvkk/mask.h"

namespace bexlo::tools::kvkk {
namespace {

using Terms = std::vector<std::string>;

TEST(IdentityNumber, Checksum) {
  const std::pair<const char*, bool> cases[] = {
      {"10000000078", true},                            // the tenth digit 7, the eleventh 8
      {"19090909018", true},                            // 7 * 1 - 36 = -29, and -29 mod 10 is 1
      {"12345678950", true},   {"10000000079", false},  // wrong eleventh digit
      {"10000000068", false},                           // wrong tenth digit
      {"19090909918", false},  {"09090909018", false},  // starts with 0
      {"1000000007", false},                            // ten digits
      {"100000000780", false}, {"1000000007a", false}, {"", false},
  };
  for (const auto& [digits, valid] : cases) EXPECT_EQ(is_valid_tc(digits), valid) << digits;
}

TEST(SensitivePatterns, IdentityNumbers) {
  EXPECT_EQ(find_tc("TC: 10000000078, eşi 100 000 000 78\nve 12345 678950."),
            (Terms{"10000000078", "100 000 000 78", "12345 678950"}));
  // a wrong check digit, a letter or underscore before or after, a twelfth digit, a leading 0
  EXPECT_EQ(find_tc("10000000079 a10000000078 10000000078b _10000000078 100000000781 01000000078"), Terms{});
  // Turkish letters are word characters too
  EXPECT_EQ(find_tc("ş10000000078 10000000078ğ"), Terms{});
  // white space of any kind between digits within the line, tabs included
  // (a line end ends the number: see WhiteSpaceInsideANumberNeverCrossesALineEnd)
  EXPECT_EQ(find_tc("1\t0 0\u00a000000078"), Terms{"1\t0 0\u00a000000078"});
}

TEST(SensitivePatterns, MobileNumbers) {
  const std::pair<const char*, Terms> cases[] = {
      {"Ara: +90 (532) 123-45-67 bugün", {"+90 (532) 123-45-67"}},
      {"0532 123 45 67", {"0532 123 45 67"}},
      {"05321234567", {"05321234567"}},
      {"905321234567", {"905321234567"}},
      {"tel:5321234567.", {"5321234567"}},  // nothing is asked of what precedes
      {"+90-532-123-45-67", {"+90-532-123-45-67"}},
      {"0 532 123 45 67 ve 0544 765 43 21", {"0 532 123 45 67", "0544 765 43 21"}},
      {"05321234567x", {}},    // a word character right after
      {"0212 123 45 67", {}},  // not a mobile number
      {"532 123 45 6", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_phones(text), want) << text;
}

TEST(SensitivePatterns, EmailAddresses) {
  const std::pair<const char*, Terms> cases[] = {
      {"Yazın: ali.veli+is@example.com.tr!", {"ali.veli+is@example.com.tr"}},
      {"ali.veli+iş@example.com", {}},  // a non-ASCII letter right before the @ breaks the run
      {"a_b-c.d@mail-box.org, x@y.io", {"a_b-c.d@mail-box.org", "x@y.io"}},
      {"no@domain", {}},
      {"ş@x.com", {}},  // only ASCII before the @
      {"a@b@c.com", {"b@c.com"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_emails(text), want) << text;
  EXPECT_EQ(find_emails("Yazın: ali.veli@example.com.tr!"), Terms{"ali.veli@example.com.tr"});
}

TEST(SensitivePatterns, CardNumbers) {
  const std::pair<const char*, Terms> cases[] = {
      {"Kart 4111 1111 1111 1111 ile", {"4111 1111 1111 1111"}},
      {"4111-1111-1111-1111", {"4111-1111-1111-1111"}},
      {"4111111111111", {"4111111111111"}},                    // 13 digits
      {"411111111111", {}},                                    // 12
      {"41111111111111111", {}},                               // 17 in one run
      {"x4111111111111111", {}},                               // a word character before
      {"4111 1111 1111 1111 7 kez", {"4111 1111 1111 1111"}},  // a 17th digit after a space is left out
      {"4111 1111 1111 1111.", {"4111 1111 1111 1111"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_cards(text), want) << text;
}

TEST(SensitivePatterns, Ibans) {
  const std::pair<const char*, Terms> cases[] = {
      {"IBAN: TR33 0006 1005 1978 6457 8413 26.", {"TR33 0006 1005 1978 6457 8413 26"}},
      {"tr330006100519786457841326", {"tr330006100519786457841326"}},
      {"TR 33-0006-1005-1978-6457-8413-26", {"TR 33-0006-1005-1978-6457-8413-26"}},
      {"XTR330006100519786457841326", {}},
      {"TR33 0006 1005", {}},  // too short
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(find_ibans(text), want) << text;
  // 32 characters at most, backing off until the run ends before a non-word character
  EXPECT_EQ(find_ibans("TR33000610051978645784132600000000000000"), Terms{});
  EXPECT_EQ(find_ibans("TR330006100519786457841326000000, ABC"), Terms{"TR330006100519786457841326000000"});
  // letters and spaces belong to the run as long as it stays within 32
  EXPECT_EQ(find_ibans("TR3300061005197864578413260000 AB"), Terms{"TR3300061005197864578413260000 AB"});
}


// A number at a line's end keeps to its line: the line break and the next
// line's label are never part of it, whatever the line end is.
TEST(SensitivePatterns, WhiteSpaceInsideANumberNeverCrossesALineEnd) {
  for (const char* line_end : {"\n", "\r\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(line_end)));
    const std::string nl(line_end);
    EXPECT_EQ(find_ibans("IBAN: TR33 0006 1005 1978 6457 8413 26" + nl + "Cep: 0532 123 45 67"),
              Terms{"TR33 0006 1005 1978 6457 8413 26"});
    EXPECT_EQ(find_ibans("TR33 0006 1005 1978" + nl + "6457 8413 26"), Terms{});
    EXPECT_EQ(find_ibans("TR" + nl + "33 0006 1005 1978 6457 8413 26"), Terms{});
    EXPECT_EQ(find_phones("Tel: 0532 123 45 67" + nl + "Cep: yok"), Terms{"0532 123 45 67"});
    EXPECT_EQ(find_phones("0532 123" + nl + "45 67"), Terms{});
    EXPECT_EQ(find_tc("TC 10000000078" + nl + "Ad: Ali"), Terms{"10000000078"});
    EXPECT_EQ(find_tc("100000" + nl + "00078"), Terms{});
    EXPECT_EQ(find_cards("4111 1111 1111 1111" + nl + "Son"), Terms{"4111 1111 1111 1111"});
  }
  // white space within the line still joins the groups
  EXPECT_EQ(find_ibans("TR33\t0006 1005\u00a01978 6457 8413 26\n"), Terms{"TR33\t0006 1005\u00a01978 6457 8413 26"});
}
TEST(Options, NullBadOrEmptySelectAll) {
  for (const Json& options : {Json(), Json("not json"), Json("[]"), Json("{}"), Json("[\"unknown\"]"), Json::array()})
    EXPECT_EQ(parse_options(options), Keys::all()) << options.dump();
  const Keys email = parse_options(Json("[\"email\"]"));
  EXPECT_TRUE(email.has(Key::email));
  EXPECT_FALSE(email.has(Key::tc));
  EXPECT_FALSE(email.needs_recogniser());
  const Keys some = parse_options(Json::array({"tc", "name", 3, "nope"}));
  EXPECT_TRUE(some.has(Key::tc) && some.has(Key::name) && some.needs_recogniser());
  EXPECT_FALSE(some.has(Key::address));
}

class FakeFinder : public EntityFinder {
 public:
  std::vector<ml::TokenEntity> find(std::string_view text) override {
    chunks.emplace_back(text);
    if (fail) throw std::runtime_error("boom");
    return entities;
  }
  std::vector<ml::TokenEntity> entities;
  std::vector<std::string> chunks;
  bool fail = false;
};

ml::TokenEntity entity(std::string group, std::string word) {
  ml::TokenEntity e;
  e.group = std::move(group);
  e.word = std::move(word);
  return e;
}

TEST(FindSensitiveTerms, LongestFirstEachOnce) {
  int loads = 0;
  FakeFinder finder;
  const RecogniserSource source = [&]() -> EntityFinder& {
    ++loads;
    return finder;
  };
  const std::string text = "a@b.co 10000000078 a@b.co 0532 123 45 67";
  const Terms terms = find_sensitive_terms(text, parse_options(Json()), source);
  EXPECT_EQ(terms, (Terms{"0532 123 45 67", "10000000078", "a@b.co"}));
  EXPECT_EQ(loads, 1);
}

TEST(FindSensitiveTerms, OnlyEmailNeverLoadsTheRecogniser) {
  const RecogniserSource never = []() -> EntityFinder& { throw std::logic_error("the recogniser was asked for"); };
  EXPECT_EQ(find_sensitive_terms("Ahmet a@b.co 10000000078", parse_options(Json("[\"email\"]")), never),
            Terms{"a@b.co"});
}

TEST(FindSensitiveTerms, EntitiesByKeyTrimmedAndAtLeastThreeCharacters) {
  FakeFinder finder;
  finder.entities = {entity("PER", " Ahmet Yılmaz "),
                     entity("LOC", "İzmir"),
                     entity("ORG", "Aselsan"),
                     entity("PER", "Ali"),
                     entity("PER", "Öz"),
                     entity("MISC", "Başka")};
  const RecogniserSource source = [&]() -> EntityFinder& { return finder; };
  EXPECT_EQ(find_sensitive_terms("x", parse_options(Json("[\"name\"]")), source), (Terms{"Ahmet Yılmaz", "Ali"}));
  EXPECT_EQ(find_sensitive_terms("x", parse_options(Json("[\"address\", \"other\"]")), source),
            (Terms{"Aselsan", "İzmir"}));
}

TEST(FindSensitiveTerms, ChunksOfTwoHundredWords) {
  std::string text;
  for (int i = 0; i < 450; ++i) text += "kelime" + std::to_string(i) + (i % 7 == 0 ? "\n\t " : " ");
  const auto chunks = recogniser_chunks(text);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_THAT(chunks[0], testing::StartsWith("kelime0 kelime1 kelime2"));
  EXPECT_THAT(chunks[0], testing::EndsWith("kelime199"));
  EXPECT_THAT(chunks[2], testing::StartsWith("kelime400 "));
  EXPECT_EQ(std::count(chunks[2].begin(), chunks[2].end(), ' '), 49);
  EXPECT_TRUE(recogniser_chunks(" \n\t ").empty());

  FakeFinder finder;
  const RecogniserSource source = [&]() -> EntityFinder& { return finder; };
  find_sensitive_terms(text, parse_options(Json("[\"name\"]")), source);
  EXPECT_EQ(finder.chunks, chunks);
  find_sensitive_terms("   ", parse_options(Json("[\"name\"]")), source);
  EXPECT_EQ(finder.chunks.size(), 3u);  // a blank text asks nothing
}

TEST(FindSensitiveTerms, RecogniserFailuresKeepTheirMessage) {
  FakeFinder finder;
  finder.fail = true;
  const RecogniserSource source = [&]() -> EntityFinder& { return finder; };
  try {
    find_sensitive_terms("Ahmet geldi", parse_options(Json("[\"name\"]")), source);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "İstenen kişisel veri tespiti tamamlanamadı: boom");
  }
  const RecogniserSource unloadable = []() -> EntityFinder& { throw std::runtime_error("no model on the hub"); };
  try {
    find_sensitive_terms("Ahmet geldi", parse_options(Json()), unloadable);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no model on the hub");
  }
}

TEST(MaskTerms, StandaloneCaseInsensitiveMatchesOnly) {
  const std::pair<std::pair<const char*, Terms>, const char*> cases[] = {
      {{"Ali geldi, Alişan ve Kali gitti. ALI!", {"Ali"}}, "[MASKED] geldi, Alişan ve Kali gitti. [MASKED]!"},
      {{"Tel: +90 (532) 123-45-67.", {"+90 (532) 123-45-67"}}, "Tel: [MASKED]."},
      {{"İSTANBUL, Istanbul, istanbul ve İstanbullu", {"İstanbul"}}, "[MASKED], [MASKED], [MASKED] ve İstanbullu"},
      {{"ŞEYMA şeyma", {"Şeyma"}}, "[MASKED] [MASKED]"},
      {{"Ahmet Yılmaz ve Ahmet", {"Ahmet Yılmaz", "Ahmet"}}, "[MASKED] ve [MASKED]"},
      {{"ab abc", {"ab"}}, "ab abc"},  // under 3 characters: left alone
      {{"x_Ali Ali_ 1Ali", {"Ali"}}, "x_Ali Ali_ 1Ali"},
  };
  for (const auto& [input, want] : cases) EXPECT_EQ(mask_terms(input.first, input.second), want) << input.first;
}

}  // namespace
}  // namespace bexlo::tools::kvkk
