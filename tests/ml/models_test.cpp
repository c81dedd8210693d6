#include "ml/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "ml/scripted_model.h"
#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

TEST(ChatmlPrompt, IsTheExactTurnText) {
  EXPECT_EQ(chatml_prompt("Be brief.", "Merhaba\ndünya"),
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nMerhaba\ndünya<|im_end|>\n"
            "<|im_start|>assistant\n");
}

TEST(ModelSlot, LoadsOnceAtFirstGet) {
  int loads = 0;
  ModelSlot slot(catalogue::qwen_1_5b, [&](const ModelFile& file) {
    ++loads;
    EXPECT_EQ(file.repo, "Qwen/Qwen2.5-1.5B-Instruct-GGUF");
    EXPECT_EQ(file.file, "qwen2.5-1.5b-instruct-q4_k_m.gguf");
    return std::make_unique<ScriptedModel>();
  });
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(slot.loaded());
  TextModel& first = slot.get();
  TextModel& second = slot.get();
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(slot.loaded());
}

TEST(ModelSlot, FailedLoadKeepsNothingAndIsRetried) {
  int loads = 0;
  ModelSlot slot(catalogue::qwen_coder_1_5b, [&](const ModelFile&) -> std::unique_ptr<TextModel> {
    if (++loads == 1) throw std::runtime_error("no network and no cached copy");
    if (loads == 2) return nullptr;
    return std::make_unique<ScriptedModel>();
  });
  EXPECT_THROW(
      {
        try {
          slot.get();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no network and no cached copy");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(slot.loaded());
  EXPECT_THROW(slot.get(), std::runtime_error);
  EXPECT_FALSE(slot.loaded());
  slot.get();
  EXPECT_TRUE(slot.loaded());
  EXPECT_EQ(loads, 3);
}

TEST(LlmThreads, ClampsTheSetting) {
  const struct {
    std::optional<std::string> value;
    int threads;
  } cases[] = {
      {std::nullopt, 4}, {"8", 4},  {"4", 4},   {"3", 3},  {"1", 1},
      {"0", 1},          {"-2", 1}, {" 2 ", 2}, {"+3", 3}, {"99999999999999999999", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(llm_threads(c.value), c.threads) << (c.value ? *c.value : "unset");
}

TEST(LlmThreads, NonIntegerThrows) {
  for (const char* value : {"", "four", "2.5", "3x", " ", "-"}) {
    EXPECT_THROW(llm_threads(std::string(value)), std::invalid_argument) << '"' << value << '"';
  }
}

TEST(Legacy7b, UsedOnlyWhenBothSplitFilesAreLargerThanOneMiB) {
  constexpr std::uintmax_t mib = 1024 * 1024;
  const struct {
    std::optional<std::uintmax_t> first, second;
    bool used;
  } cases[] = {
      {mib + 1, mib + 1, true},       {mib, mib + 1, false},          {mib + 1, mib, false},
      {mib + 1, std::nullopt, false}, {std::nullopt, mib + 1, false}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir home;
    const auto folder = home.path() / "hub" / "qwen2.5-7b-instruct";
    fs::create_directories(folder);
    const auto make = [&](const std::string& name, std::optional<std::uintmax_t> size) {
      if (!size) return;
      testkit::write_file(folder / name, "");
      fs::resize_file(folder / name, *size);
    };
    make("qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", c.first);
    make("qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", c.second);
    const auto found = legacy_7b_model(home.path());
    const std::string label = std::to_string(c.first.value_or(0)) + "/" + std::to_string(c.second.value_or(0));
    ASSERT_EQ(found.has_value(), c.used) << label;
    if (found) {
      EXPECT_EQ(*found, folder / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf");
    }
  }
}

TEST(Legacy7b, AFolderInPlaceOfAFileIsNotAModel) {
  TempDir home;
  const auto folder = home.path() / "hub" / "qwen2.5-7b-instruct";
  fs::create_directories(folder / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf");
  testkit::write_file(folder / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", "");
  fs::resize_file(folder / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 2 * 1024 * 1024);
  EXPECT_FALSE(legacy_7b_model(home.path()));
}

}  // namespace
}  // namespace bexlo::ml
