// The cleaner against the real llama-server of the dependency build with a
// tiny random-weight model that ends its replies within a few tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "live/llm_cleaner.h"
#include "loop_driver.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LiveLlamaServer, StartsAnswersAndStops) {
  testkit::TempDir dir;
  Settings s = default_settings(dir.path());
  setup_logging(s.logs_dir());
  s.llm_server_exe = BEXLO_LLAMA_SERVER_BIN;
  s.llm_model = BEXLO_CLOSING_GGUF;
  s.llm_server_port = testkit::free_port();
  LLMServerProcess process(s);
  process.start(s.logs_dir() / "llm-server.log");
  process.wait_until_ready(60.0);
  ASSERT_TRUE(process.is_running());

  EventLoop loop{2};
  LLMCleanerClient client(loop, s.llm_server_host, s.llm_server_port, 30.0);
  std::string cleaned;
  std::vector<std::string> batch;
  testing::run_driver(
      loop,
      [](LLMCleanerClient* c, std::string* one, std::vector<std::string>* many) -> Task<void> {
        *one = co_await c->clean("Piyasalar analiz ler ile açıldı.", "Önceki cümle.");
        const std::vector<std::string> texts = {"Bir.", "İki."};
        *many = co_await c->clean_batch(texts, "");
      }(&client, &cleaned, &batch),
      std::chrono::seconds(90));
  process.stop();
  EXPECT_FALSE(process.is_running());

  const std::string log = read(s.logs_dir() / "app.log");
  EXPECT_NE(log.find("llama-server hazır (http://127.0.0.1:" + std::to_string(s.llm_server_port) + ")."),
            std::string::npos);
  // The requests went through (a random model's reply is whatever it is, or
  // empty, which keeps the text).
  EXPECT_EQ(log.find("LLM temizleme başarısız"), std::string::npos) << log;
  EXPECT_EQ(log.find("Toplu LLM düzeltme başarısız"), std::string::npos) << log;
  EXPECT_FALSE(cleaned.empty());
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_FALSE(read(s.logs_dir() / "llm-server.log").empty());
}

}  // namespace
}  // namespace bexlo::live
