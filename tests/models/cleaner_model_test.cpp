// The live service's transcript cleaner on a published model: llama.cpp's
// llama-server (started by LLMServerProcess, as the service starts it when
// the stage is on) with the converted SmolLM2 1.7B, and LLMCleanerClient's
// single and batch calls with the fixed Turkish instruction, then the
// pipeline's rule for a single correction. The stage is off in the service;
// this shows what it does once a model is there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "live/llm_cleaner.h"
#include "live/pipeline_core.h"
#include "live_pipeline/loop_driver.h"
#include "model_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo::live {
namespace {

using models_testing::fixture;
using models_testing::word_error_rate;

struct CleanerCase {
  const char* heard;     // as the recogniser wrote it
  const char* expected;  // the text with only the recognition error fixed
};

TEST(CleanerModel, FixesObviousRecognitionErrorsAndKeepsTheWords) {
  testkit::TempDir dir{"bexlo-cleaner-model"};
  Settings s = default_settings(dir.path());
  setup_logging(s.logs_dir());
  s.llm_server_exe = BEXLO_LLAMA_SERVER;
  s.llm_model = fixture("smollm2-1.7b-instruct-q8_0.gguf");
  s.llm_server_port = testkit::free_port();
  LLMServerProcess server(s);
  server.start(s.logs_dir() / "llm-server.log");
  server.wait_until_ready(600.0);

  const CleanerCase cases[] = {
      {"Piyasalar analiz ler ile açıldı.", "Piyasalar analizler ile açıldı."},
      // Long enough that the fix stays above the pipeline's 85 % rule, as
      // finals of eight-second windows are.
      {"Dışişleri Bakanı bugün bugün Ankara'da gazetecilerle bir araya geldi.",
       "Dışişleri Bakanı bugün Ankara'da gazetecilerle bir araya geldi."},
      {"Merkez Bankası faizi yüzde 45 olarak sabit tuttu.", "Merkez Bankası faizi yüzde 45 olarak sabit tuttu."},
  };
  EventLoop loop{2};
  // A request takes seconds on an idle machine and many times longer on
  // two shared cores, so the guard is generous.
  LLMCleanerClient client(loop, s.llm_server_host, s.llm_server_port, 300.0);
  std::vector<std::string> single;
  std::vector<std::string> batch;
  const auto began = std::chrono::steady_clock::now();
  testing::run_driver(
      loop,
      [](LLMCleanerClient* c, const CleanerCase* cases, std::size_t n, std::vector<std::string>* one,
         std::vector<std::string>* many) -> Task<void> {
        std::vector<std::string> texts;
        // A broadcast's first final goes without context, later ones with
        // the sentences before them; one of each kind per case would double
        // the model's work, so the first case also goes with a context.
        for (std::size_t i = 0; i < n; ++i) {
          one->push_back(co_await c->clean(cases[i].heard, ""));
          texts.push_back(cases[i].heard);
        }
        one->push_back(co_await c->clean(cases[0].heard, "Ekonomi haberleriyle devam ediyoruz."));
        *many = co_await c->clean_batch(texts, "");
      }(&client, cases, std::size(cases), &single, &batch),
      std::chrono::seconds(1800));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  server.stop();

  const std::string log = models_testing::read_text(s.logs_dir() / "app.log");
  EXPECT_EQ(log.find("LLM temizleme başarısız"), std::string::npos) << log;
  EXPECT_EQ(log.find("Toplu LLM düzeltme başarısız"), std::string::npos) << log;
  ASSERT_EQ(single.size(), std::size(cases) + 1);
  ASSERT_EQ(batch.size(), std::size(cases));
  // What viewers end up with: a single correction passes the pipeline's
  // length rule or the final stays; a batch entry replaces it as it is.
  double heard_total = 0, single_total = 0, batch_total = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const CleanerCase& c = cases[i];
    for (std::size_t with_context = 0; with_context < (i == 0 ? 2 : 1); ++with_context) {
      const std::string& reply = single[with_context ? std::size(cases) : i];
      const std::string shown =
          single_correction_text(static_cast<long long>(i + 1), c.heard, reply, "").value_or(c.heard);
      std::printf("heard: %s\n  reply%s: %.160s\n  shown: %s\n", c.heard, with_context ? " (with context)" : "",
                  reply.c_str(), shown.c_str());
      const double error = word_error_rate(c.expected, shown);
      // Never worse than what was heard: no word lost, nothing invented.
      EXPECT_LE(error, word_error_rate(c.expected, c.heard)) << shown;
      single_total += error;
    }
    std::printf("  batch: %s\n", batch[i].c_str());
    EXPECT_LE(word_error_rate(c.expected, batch[i]), word_error_rate(c.expected, c.heard)) << batch[i];
    const double weight = i == 0 ? 2 : 1;  // as often as the single calls saw it
    heard_total += weight * word_error_rate(c.expected, c.heard);
    batch_total += weight * word_error_rate(c.expected, batch[i]);
  }
  std::printf("word errors against the intended texts (summed over the single calls): heard %.2f, single %.2f, "
              "batch %.2f; %.1f s\n",
              heard_total, single_total, batch_total, seconds);
  // And on the whole it fixes what it is meant to fix.
  EXPECT_LT(single_total, heard_total);
  EXPECT_LT(batch_total, heard_total);
}

}  // namespace
}  // namespace bexlo::live
