/*
 * Checks loading, text generation and hub download of LlamaModel against small GGUF fixtures. Most
 * generation tests share one instance through model(), so they also show that a call leaves
 * nothing behind that changes the next. Tests that need other load options, a broken file or
 * different answers build their own instance. The hub tests run a loopback server and point the
 * cache and endpoint variables at it, then follow a file from the server through the cache into a
 * ModelSlot.
 */
#include "ml/llama_model.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "ml/scoped_env.h"
#include "testkit/http_file_server.h"
#include "testkit/temp_dir.h"

namespace bexlo::ml {
namespace {

namespace fs = std::filesystem;

// One load for the whole suite: the fixture is small but its vocabulary is
// the published one, and loading it takes a moment on a busy machine.
LlamaModel& model() {
  // Built at the first call, inside a test, so a load that throws is reported as a test failure.
  // Thrown while a global was being set up, it would end the whole program.
  static LlamaModel instance(BEXLO_TINY_GGUF, LoadOptions{.context = 4096, .threads = 2});
  return instance;
}

// Temperature 0 takes chance out of the choice of tokens, so tests can compare texts exactly.
Sampling greedy(int max_tokens) {
  Sampling s;
  s.temperature = 0.0;
  s.max_tokens = max_tokens;
  return s;
}

const std::string prompt = chatml_prompt("You summarise.", "Bir iki üç dört, bir iki üç dört. Son.");

TEST(LlamaModel, LoadsWithTheContextAndThreadsAsked) {
  EXPECT_EQ(model().context(), 4096);
  EXPECT_EQ(model().threads(), 2);
}

// The capture works on file descriptor 2, because replacing the buffer of std::cerr would miss
// what C code writes.
TEST(LlamaModel, EngineWritesNothingToTheWorkersStderr) {
  testkit::TempDir dir;
  const auto captured = dir / "stderr.txt";
  // Flushing before the switch keeps earlier buffered text out of the captured file.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  ::close(file);
  {
    // The inner scope destroys the model while stderr is still redirected, so loading, generating
    // and unloading are all covered.
    LlamaModel m(BEXLO_CLOSING_GGUF, LoadOptions{.threads = 1});
    m.complete(prompt, greedy(2));
  }
  // Text still in the buffer must reach the file before descriptor 2 is put back, or it would go
  // unnoticed.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(testkit::read_file(captured), "");
}

TEST(LlamaModel, AFileTheEngineCannotLoadRaisesNamingIt) {
  testkit::TempDir dir;
  const auto bad = dir / "broken.gguf";
  testkit::write_file(bad, "GGUF but not really a model");
  // The two paths cover different failures: a file that starts like a GGUF but holds junk, and no
  // file at all.
  for (const auto& path : {bad, dir / "missing.gguf"}) {
    try {
      LlamaModel m(path, LoadOptions{.threads = 1});
      ADD_FAILURE() << "loaded " << path;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
  }
}

TEST(LlamaModel, DefaultLoadTakesThreadsFromTheSetting) {
  {
    ScopedEnv threads("BEXLO_CPU_THREADS", "8");
    // The setting is capped, so 8 comes back as 4.
    EXPECT_EQ(default_load_options().threads, 4);
    EXPECT_EQ(default_load_options().context, 4096);
  }
  {
    ScopedEnv threads("BEXLO_CPU_THREADS", "zero");
    // Without load options the constructor reads the setting itself, so a bad value must surface
    // here even though the file is good.
    EXPECT_THROW(LlamaModel m(BEXLO_TINY_GGUF), std::invalid_argument);
  }
}

TEST(LlamaModel, GreedyCompletionIsRepeatableAndCutAtMaxTokens) {
  const auto first = model().complete(prompt, greedy(12));
  const auto second = model().complete(prompt, greedy(12));
  EXPECT_EQ(first.text, second.text);
  EXPECT_EQ(first.finish_reason, "length");
  EXPECT_FALSE(first.text.empty());
  // A longer budget continues the same text.
  const auto longer = model().complete(prompt, greedy(24));
  // Each greedy step depends only on the text so far, so the 24-token answer has to begin with the
  // 12-token one.
  EXPECT_EQ(longer.text.substr(0, first.text.size()), first.text);
  EXPECT_GT(longer.text.size(), first.text.size());
  EXPECT_EQ(model().complete(prompt, greedy(0)).text, "");
}

TEST(LlamaModel, StopsBeforeTheFirstStopString) {
  const auto full = model().complete(prompt, greedy(32)).text;
  // Eight bytes are enough to keep the two stop strings apart: the middle one then starts at 4 and
  // the last one at 6.
  ASSERT_GE(full.size(), 8u) << full;
  // Stop strings taken from the text the model writes anyway: one in the
  // middle, a later one that must not win, one that never comes.
  const auto middle = full.substr(full.size() / 2, 3);
  const auto later = full.substr(full.size() - 2);
  auto s = greedy(32);
  // The string expected to match first stands last in the list, so picking by list order instead
  // of by place in the text would fail.
  s.stop = {"never-written \x01", later, middle};
  const auto cut = model().complete(prompt, s);
  EXPECT_EQ(cut.finish_reason, "stop");
  // The last two bytes may also occur earlier in the text, so the expected cut is the smaller of
  // the two first positions.
  EXPECT_EQ(cut.text, full.substr(0, std::min(full.find(middle), full.find(later))));
}

TEST(LlamaModel, SeededSamplingIsRepeatable) {
  Sampling s;
  s.temperature = 0.9;
  s.top_p = 0.9;
  s.top_k = 50;
  s.repeat_penalty = 1.2;
  s.max_tokens = 16;
  s.seed = 7;
  const auto a = model().complete(prompt, s);
  // The second call must start its random numbers from the seed again, not go on from where the
  // first call stopped.
  const auto b = model().complete(prompt, s);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.finish_reason, "length");
}

TEST(LlamaModel, ChatUsesTheModelsTemplate) {
  const std::vector<ChatMessage> messages{{"system", "You translate."}, {"user", "Merhaba dünya"}};
  // The vocabulary carries Qwen's template, which is ChatML.
  EXPECT_EQ(model().chat_prompt(messages), chatml_prompt("You translate.", "Merhaba dünya"));
  const auto chat = model().chat(messages, greedy(10));
  const auto raw = model().complete(chatml_prompt("You translate.", "Merhaba dünya"), greedy(10));
  EXPECT_EQ(chat.text, raw.text);
  EXPECT_EQ(chat.finish_reason, raw.finish_reason);
}

TEST(LlamaModel, JsonModeKeepsToTheGrammar) {
  const std::vector<ChatMessage> messages{{"system", "Answer in JSON."}, {"user", "Şehir: Ankara, Nüfus: 5"}};
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    Sampling s;
    s.temperature = 0.8;
    s.seed = seed;
    s.max_tokens = 24;
    const auto reply = model().chat(messages, s, true);
    // Noise weights never finish an object in 24 tokens, but the reply
    // starts one, and had the model ended, the object would be whole.
    ASSERT_FALSE(reply.text.empty()) << seed;
    EXPECT_EQ(reply.text.front(), '{') << reply.text;
    if (reply.finish_reason == "stop") {
      // With false as the last argument parse does not throw. Bad JSON gives a discarded value,
      // and is_object() is false for that.
      EXPECT_TRUE(nlohmann::json::parse(reply.text, nullptr, false).is_object()) << reply.text;
    } else {
      EXPECT_EQ(reply.finish_reason, "length");
    }
  }
}

TEST(LlamaModel, JsonModeAnswersWithAJsonObject) {
  // This model answers "}" and ends its turn; the grammar makes it open an
  // object first, and it closes it as soon as it may.
  LlamaModel closing(BEXLO_CLOSING_GGUF, LoadOptions{.threads = 2});
  const std::vector<ChatMessage> messages{{"system", "Answer in JSON."}, {"user", "Şehir: Ankara"}};
  const auto plain = closing.chat(messages, greedy(16));
  // The run without JSON mode is the control: it shows that the grammar, not the model, produces
  // the object below.
  EXPECT_EQ(plain.text, "}");
  EXPECT_EQ(plain.finish_reason, "stop");
  Sampling table_settings;  // the table generator's
  table_settings.temperature = 0.05;
  table_settings.repeat_penalty = 1.1;
  table_settings.max_tokens = 16;
  // The second settings add a little randomness and a repeat penalty, neither of which may push
  // the reply out of the grammar.
  for (const auto& sampling : {greedy(16), table_settings}) {
    const auto reply = closing.chat(messages, sampling, true);
    EXPECT_EQ(reply.finish_reason, "stop") << reply.text;
    const auto parsed = nlohmann::json::parse(reply.text, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << reply.text;
  }
}

TEST(LlamaModel, PromptLongerThanTheContextRaises) {
  std::string user;
  // 3000 numbered words come to more tokens than the context of 4096 can hold.
  for (int i = 0; i < 3000; ++i) user += " kelime" + std::to_string(i);
  EXPECT_THROW(model().complete(chatml_prompt("s", user), greedy(4)), std::runtime_error);
  // The model still answers afterwards.
  EXPECT_EQ(model().complete(prompt, greedy(4)).finish_reason, "length");
}

// A model hub on loopback serving the fixture as the 1.5B model's file.
struct LocalHub {
  testkit::HttpFileServer server;
  testkit::TempDir home;
  // The order of the members matters: server and home must exist before the variables that take
  // their values from them. Destruction runs backwards, so the environment is restored before the
  // server and the folder go.
  ScopedEnv hf_home{"HF_HOME", home.path().string()};
  ScopedEnv endpoint{"HF_ENDPOINT", server.base_url()};
  ScopedEnv threads{"BEXLO_CPU_THREADS", "2"};
  const std::string path = "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";

  // Serving is a separate step so that a test can first meet a hub that lacks the file.
  void serve_fixture() { server.set(path, testkit::HttpFileServer::Route::file(testkit::read_file(BEXLO_TINY_GGUF))); }
};

TEST(HubModel, SlotFetchesOnceAndLoadsOnce) {
  LocalHub hub;
  hub.serve_fixture();
  int loads = 0;
  const auto loader = [&](const ModelFile& file) {
    ++loads;
    return load_hub_model(file);
  };
  ModelSlot slot(catalogue::qwen_1_5b, loader);
  // Making the slot must not fetch anything. The download belongs to the first get().
  EXPECT_EQ(hub.server.gets(hub.path), 0);
  TextModel& first = slot.get();
  TextModel& second = slot.get();
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(hub.server.gets(hub.path), 1);
  // The cast to a reference throws if the slot holds another type. The 2 threads come from the
  // variable set in LocalHub.
  EXPECT_EQ(dynamic_cast<LlamaModel&>(first).threads(), 2);
  EXPECT_EQ(first.complete(prompt, greedy(3)).finish_reason, "length");

  // A later worker finds the file in the cache and does not ask the hub.
  ModelSlot next_worker(catalogue::qwen_1_5b, loader);
  next_worker.get();
  // The new slot loads its own instance, so loads rises to 2 while the hub still counts one
  // download.
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(hub.server.gets(hub.path), 1);
}

TEST(HubModel, FailedFetchLeavesNoInstanceAndTheNextTaskTriesAgain) {
  LocalHub hub;
  ModelSlot slot(catalogue::qwen_1_5b, [](const ModelFile& file) { return load_hub_model(file); });
  try {
    slot.get();
    ADD_FAILURE() << "loaded without a file";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("qwen2.5-1.5b-instruct-q4_k_m.gguf"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(slot.loaded());
  // A failed download must leave nothing under the final name, or the next try could take it for a
  // cached model.
  EXPECT_FALSE(fs::exists(hub.home.path() / "hub" / "models--Qwen--Qwen2.5-1.5B-Instruct-GGUF" / "snapshots" / "main" /
                          "qwen2.5-1.5b-instruct-q4_k_m.gguf"));
  hub.serve_fixture();
  slot.get();
  EXPECT_TRUE(slot.loaded());
}

TEST(HubModel, ThreadSettingThatIsNoIntegerFailsBeforeAnyDownload) {
  LocalHub hub;
  hub.serve_fixture();
  // This covers the value set by LocalHub and is destroyed before it, so the two are undone in the
  // right order.
  ScopedEnv threads("BEXLO_CPU_THREADS", "four");
  EXPECT_THROW(load_hub_model(catalogue::qwen_1_5b), std::invalid_argument);
  // The file is on offer, so 0 requests means the setting is read before the download starts.
  EXPECT_EQ(hub.server.gets(hub.path), 0);
}

}  // namespace
}  // namespace bexlo::ml
