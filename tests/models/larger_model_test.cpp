// Text translation and the table generator's plan on the published SmolLM2
// 1.7B Instruct checkpoint (GGUF by llama.cpp's own converter): the smaller
// SmolLM2 models answer in the source language or with unrelated words, and
// copy the planner's own example table, so they show nothing about these
// tools. The key words are ones only a translation has.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ml/llama_model.h"
#include "model_testing.h"
#include "tools/tabular/table_planner.h"
#include "tools/tabular/table_spec.h"
#include "tools/translate/translate.h"
#include "unicode/unicode.h"

namespace bexlo {
namespace {

ml::LlamaModel& model() {
  static ml::LlamaModel instance(models_testing::fixture("smollm2-1.7b-instruct-q8_0.gguf"),
                                 ml::LoadOptions{.context = 4096, .threads = 2});
  return instance;
}

std::string folded(const std::string& text) { return unicode::encode(unicode::casefold(unicode::decode(text))); }

struct TranslationCase {
  const char* source;
  const char* target;
  const char* text;
  const char* key_word;  // case folded
};

TEST(LargerModel, TranslationHoldsTheKeyWords) {
  const TranslationCase cases[] = {
      {"English", "Turkish", "The weather is very nice today.", "güzel"},
      {"Turkish", "English", "Bugün hava çok güzel.", "weather"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = tools::translate::process_translate_text(c.text, c.source, c.target, [] { return &model(); });
    const std::string translation = result.at("full_text").get<std::string>();
    std::printf("%s -> %s: %s\n", c.source, c.target, translation.c_str());
    EXPECT_NE(folded(translation).find(c.key_word), std::string::npos) << translation;
  }
}

TEST(LargerModel, TablePlanHasTheColumnsAskedFor) {
  const auto plan = tools::tabular::request_table_spec(
      model(), "A table of three fruits with two columns: Name and Colour.");
  std::printf("table: %s\n", plan.to_json().dump().c_str());
  ASSERT_FALSE(plan.headers.empty());
  std::string headers;
  for (const auto& h : plan.headers) headers += folded(h) + " ";
  EXPECT_NE(headers.find("name"), std::string::npos) << headers;
  EXPECT_NE(headers.find("colo"), std::string::npos) << headers;
  EXPECT_FALSE(plan.rows.empty());
}

}  // namespace
}  // namespace bexlo
