// Our scanners against Python's regular expressions written from the same
// rules, on thousands of random texts full of digits, separators, Turkish
// letters and near misses (make_pattern_cases.py).
#include <gtest/gtest.h>

#include "core/json.h"
#include "testkit/temp_dir.h"
#include "tools/kvkk/sensitive.h"

namespace bexlo::tools::kvkk {
namespace {

TEST(PatternReference, ScannersFindWhatTheRegularExpressionsFind) {
  const Json cases = Json::parse(testkit::read_file(BEXLO_KVKK_PATTERN_CASES));
  ASSERT_GT(cases.size(), 3000u);
  std::size_t matches = 0;
  for (const Json& c : cases) {
    const std::string text = c.at("text");
    const std::vector<std::string> found_tc = find_tc(text);
    // the tc rule keeps only numbers that pass the checksum
    std::vector<std::string> want_tc;
    for (const std::string& run : c.at("tc").get<std::vector<std::string>>()) {
      std::string digits;
      for (char ch : run)
        if (ch >= '0' && ch <= '9') digits += ch;
      if (is_valid_tc(digits)) want_tc.push_back(run);
    }
    EXPECT_EQ(found_tc, want_tc) << "tc in " << Json(text).dump();
    EXPECT_EQ(find_phones(text), c.at("phone").get<std::vector<std::string>>()) << "phone in " << Json(text).dump();
    EXPECT_EQ(find_emails(text), c.at("email").get<std::vector<std::string>>()) << "email in " << Json(text).dump();
    EXPECT_EQ(find_cards(text), c.at("cc").get<std::vector<std::string>>()) << "cc in " << Json(text).dump();
    EXPECT_EQ(find_ibans(text), c.at("iban").get<std::vector<std::string>>()) << "iban in " << Json(text).dump();
    for (const char* key : {"tc", "phone", "email", "cc", "iban"}) matches += c.at(key).size();
  }
  EXPECT_GT(matches, 500u);  // the cases do reach the patterns' matches
}

}  // namespace
}  // namespace bexlo::tools::kvkk
