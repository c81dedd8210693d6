#include "ml/models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "ml/scoped_env.h"
#include "ml/scripted_model.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

TEST(ChatmlPrompt, IsTheExactTurnText) {
  // The newline inside the user text passes through unchanged, and the prompt ends with an opened
  // assistant turn, so the model's output continues from there.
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
  // Constructing the slot must not run the loader; the count moves from 0 to 1 at the first get()
  // and stays there at the second.
  EXPECT_EQ(loads, 0);
  EXPECT_FALSE(slot.loaded());
  TextModel& first = slot.get();
  TextModel& second = slot.get();
  EXPECT_EQ(loads, 1);
  // Comparing addresses shows that both calls return the same object, not two equal ones.
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(slot.loaded());
}

TEST(ModelSlot, FailedLoadKeepsNothingAndIsRetried) {
  int loads = 0;
  // The return type is spelled out because the branches return nullptr and a unique_ptr to a
  // derived class, from which no single type can be deduced.
  ModelSlot slot(catalogue::qwen_coder_1_5b, [&](const ModelFile&) -> std::unique_ptr<TextModel> {
    // Call 1 throws, call 2 returns null and call 3 delivers a model, so one slot passes through
    // both kinds of failure before it succeeds.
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
          // EXPECT_THROW checks just the type, so the inner handler checks the message and then
          // rethrows for the outer check to see.
          throw;
        }
      },
      std::runtime_error);
  EXPECT_FALSE(slot.loaded());
  // A null result from the loader must surface as an exception, since get() returns a reference
  // and has no way to hand back nothing.
  EXPECT_THROW(slot.get(), std::runtime_error);
  EXPECT_FALSE(slot.loaded());
  slot.get();
  EXPECT_TRUE(slot.loaded());
  EXPECT_EQ(loads, 3);
}

TEST(LlmThreads, ClampsTheSetting) {
  // Results stay within 1 to 4, and an unset value gives 4. "-2" is raised to 1 and "8" lowered to
  // 4. The twenty-digit number does not fit in 64 bits, yet it counts as too large, not as
  // malformed.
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
  // "2.5" and "3x" begin with a valid digit, so a parser that stops at the first bad character
  // without checking for leftovers would wrongly accept them.
  for (const char* value : {"", "four", "2.5", "3x", " ", "-"}) {
    EXPECT_THROW(llm_threads(std::string(value)), std::invalid_argument) << '"' << value << '"';
  }
}

// The limit is strict and applies to each file: 1048576 bytes is refused, 1048577 is accepted, and
// one good file does not make up for a small or missing one.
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
    // Each row gets a fresh home; otherwise files from the previous row could satisfy a row that
    // expects them to be missing.
    TempDir home;
    const auto folder = home.path() / "hub" / "qwen2.5-7b-instruct";
    fs::create_directories(folder);
    const auto make = [&](const std::string& name, std::optional<std::uintmax_t> size) {
      if (!size) return;
      testkit::write_file(folder / name, "");
      // resize_file needs an existing file, hence the write before it; it then sets the length
      // without the test having to build the content.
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
  // This creates a directory under the first split's name. The second split is a regular 2 MiB
  // file, so the directory is the sole reason for refusal.
  fs::create_directories(folder / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf");
  testkit::write_file(folder / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", "");
  fs::resize_file(folder / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 2 * 1024 * 1024);
  EXPECT_FALSE(legacy_7b_model(home.path()));
}

// Member order matters: the environment settings are initialised from the home and the server, so
// those two must be declared first. Destruction runs in reverse, so the settings go before the
// things they refer to.
struct Hub7b {
  testkit::HttpFileServer server;
  TempDir home;
  ScopedEnv hf_home{"HF_HOME", home.path().string()};
  ScopedEnv endpoint{"HF_ENDPOINT", server.base_url()};
  const std::string first =
      "/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf";
  const std::string second =
      "/Qwen/Qwen2.5-7B-Instruct-GGUF/resolve/main/qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf";
  const fs::path legacy = home.path() / "hub" / "qwen2.5-7b-instruct";
  const fs::path snapshot = home.path() / "hub" / "models--Qwen--Qwen2.5-7B-Instruct-GGUF" / "snapshots" / "main";

  void legacy_file(const std::string& name, std::uintmax_t size) {
    fs::create_directories(legacy);
    testkit::write_file(legacy / name, "");
    fs::resize_file(legacy / name, size);
  }
};

// Enough of a GGUF file's start (magic, version, counts) to pass as one.
std::string gguf_bytes(const std::string& rest) { return "GGUF" + std::string(20, '\0') + rest; }

TEST(Resolve7b, LegacyFolderIsUsedWithoutAskingTheHub) {
  Hub7b hub;
  hub.legacy_file("qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 2 * 1024 * 1024);
  hub.legacy_file("qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 2 * 1024 * 1024);
  EXPECT_EQ(resolve_llm_model(), hub.legacy / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf");
  EXPECT_EQ(hub.server.gets(hub.first) + hub.server.gets(hub.second), 0);
}

TEST(Resolve7b, SmallLegacyFileMeansBothSplitFilesComeFromTheHubFirstThenSecond) {
  Hub7b hub;
  hub.legacy_file("qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf", 2 * 1024 * 1024);
  // Exactly 1 MiB is not above the limit, so this file also rules out the good first split beside
  // it.
  hub.legacy_file("qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf", 1024 * 1024);
  hub.server.set(hub.first, testkit::HttpFileServer::Route::file(gguf_bytes("first split")));
  // The second file is not on the hub yet: the first was fetched before it
  // was asked for.
  EXPECT_THROW(resolve_llm_model(), std::runtime_error);
  EXPECT_EQ(hub.server.gets(hub.first), 1);
  // The failed request is counted too, which is why the total for the second file is 2 after the
  // retry below.
  EXPECT_EQ(hub.server.gets(hub.second), 1);
  EXPECT_FALSE(fs::exists(hub.snapshot / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf"));
  hub.server.set(hub.second, testkit::HttpFileServer::Route::file(gguf_bytes("second split")));
  const auto path = resolve_llm_model();
  EXPECT_EQ(path, hub.snapshot / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf");
  EXPECT_EQ(testkit::read_file(path), gguf_bytes("first split"));
  EXPECT_EQ(testkit::read_file(hub.snapshot / "qwen2.5-7b-instruct-q4_k_m-00002-of-00002.gguf"), gguf_bytes("second split"));
  // Still 1: the retry reuses the first split kept from the failed call and requests just the
  // missing one.
  EXPECT_EQ(hub.server.gets(hub.first), 1);
  EXPECT_EQ(hub.server.gets(hub.second), 2);
  // Both cached now: nothing more is fetched.
  EXPECT_EQ(resolve_llm_model(), path);
  EXPECT_EQ(hub.server.gets(hub.first), 1);
  EXPECT_EQ(hub.server.gets(hub.second), 2);
}

TEST(Resolve7b, SplitFileThatIsNoModelNeverGetsItsName) {
  Hub7b hub;
  hub.server.set(hub.first, testkit::HttpFileServer::Route::file("<html>sign in</html>"));
  try {
    resolve_llm_model();
    // ADD_FAILURE records the failure without throwing, so the handler below runs only for an
    // error from the resolver itself.
    ADD_FAILURE() << "a web page was taken for the model";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a GGUF model"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("00001-of-00002.gguf"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(hub.snapshot / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf"));
  // The partial file must be gone as well, so that no bytes of the page are left for a later call
  // to build on.
  EXPECT_FALSE(fs::exists(hub.snapshot / "qwen2.5-7b-instruct-q4_k_m-00001-of-00002.gguf.part"));
}

}  // namespace
}  // namespace bexlo::ml
