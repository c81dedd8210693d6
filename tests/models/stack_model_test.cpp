// Transcription and summary through the whole native stack on published
// models: a loopback hub serves the converted Whisper tiny and SmolLM2 135M
// files under the names the product asks for (whisper.cpp's and Qwen's
// repositories, which the hub here does not serve), so each worker fetches
// its model on first use exactly as for a user, then runs it on real input.
#include <gtest/gtest.h>

#include "core/text.h"
#include "model_stack.h"
#include "model_testing.h"
#include "native/bexlo_command.h"
#include "native/stack_client.h"
#include "net/multipart_body.h"
#include "testkit/http_file_server.h"
#include "unicode/unicode.h"

namespace bexlo {
namespace {

using namespace std::chrono_literals;
using models_testing::fixture;
using native::testing::BexloCommand;

const char* kSpoken = "The quick brown fox jumps over the lazy dog. Speech recognition runs on this computer.";

TEST(ModelStack, TranscribesSpeechAndSummarisesWithTheFetchedModels) {
  models_testing::ModelStack stack;
  stack.hub.set("/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf",
                testkit::HttpFileServer::Route::file(testkit::read_file(fixture("smollm2-135m-instruct-q8_0.gguf"))));
  const BexloCommand& bexlo = stack.bexlo;
  const auto wav = models_testing::speak(kSpoken, "en-us", bexlo.dir().path(), "speech");
  ASSERT_NO_FATAL_FAILURE(stack.start());
  auto& client = *stack.client;

  net::MultipartBody speech;
  speech.file_from_path("file", "speech.wav", "audio/wav", wav);
  speech.field("audio_language", "English");
  const Json transcribed = client.run("/tasks/transcribe", speech);
  ASSERT_EQ(transcribed.value("status", ""), "SUCCESS") << transcribed.dump() << bexlo.output();
  const std::string text = transcribed.at("result").at("full_text");
  const double wer = models_testing::word_error_rate(kSpoken, text);
  std::printf("transcript: %s\nWER against the spoken text: %.3f\n", text.c_str(), wer);
  // The same checkpoint run directly (speech_model_test) reaches 0.2 here.
  EXPECT_LE(wer, 0.35) << text;

  net::MultipartBody summary_form;
  summary_form.field("text",
                     "The Eiffel Tower is a wrought-iron lattice tower on the Champ de Mars in Paris, France. It is "
                     "named after the engineer Gustave Eiffel, whose company designed and built the tower from 1887 "
                     "to 1889. It was constructed as the centrepiece of the 1889 World's Fair. Although initially "
                     "criticised by some of France's leading artists for its design, it has since become a global "
                     "cultural icon of France and one of the most recognisable structures in the world.");
  summary_form.field("summary_language", "English");
  const Json summary = client.run("/tasks/summarize", summary_form);
  ASSERT_EQ(summary.value("status", ""), "SUCCESS") << summary.dump() << bexlo.output();
  const std::string summary_text = summary.at("result").at("full_text");
  std::printf("summary: %s\n", summary_text.c_str());
  EXPECT_NE(unicode::encode(unicode::casefold(unicode::decode(summary_text))).find("eiffel"), std::string::npos)
      << summary_text;

  // Each model was fetched once into the data folder's hub cache, whole.
  const auto hub_cache = bexlo.data_dir() / "cache" / "huggingface" / "hub";
  EXPECT_EQ(std::filesystem::file_size(hub_cache / "models--ggerganov--whisper.cpp" / "snapshots" / "main" /
                                       "ggml-large-v3-turbo-q5_0.bin"),
            std::filesystem::file_size(fixture("ggml-whisper-tiny.bin")));
  EXPECT_EQ(std::filesystem::file_size(hub_cache / "models--Qwen--Qwen2.5-1.5B-Instruct-GGUF" / "snapshots" / "main" /
                                       "qwen2.5-1.5b-instruct-q4_k_m.gguf"),
            std::filesystem::file_size(fixture("smollm2-135m-instruct-q8_0.gguf")));

  stack.stop();
}

}  // namespace
}  // namespace bexlo
