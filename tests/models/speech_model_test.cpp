// File transcription with the published Whisper tiny checkpoint, converted
// to whisper.cpp's format by our own converter and placed where a user
// without network puts the model by hand, against the same checkpoint run by
// the hub's own library (transformers) on the same audio.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "core/hub.h"
#include "model_testing.h"
#include "speech/whisper.h"
#include "testkit/temp_dir.h"
#include "tools/transcribe/transcribe.h"

namespace bexlo {
namespace {

using models_testing::fixture;
using models_testing::word_error_rate;

struct SpeechCase {
  const char* name;
  const char* voice;
  const char* language;  // as the form sends it
  const char* code;      // as the reference takes it
  const char* spoken;
  // Our transcript against what was said may be at most this much worse
  // than the reference implementation's on the same audio.
  double slack;
};

void PrintTo(const SpeechCase& c, std::ostream* out) { *out << c.name; }

class SpeechModel : public ::testing::TestWithParam<SpeechCase> {
 protected:
  void SetUp() override {
    ::setenv("BEXLO_WHISPER_BIN", BEXLO_WHISPER_TEST_BIN, 1);
    std::filesystem::create_directories(root / "whisper.cpp");
    ::setenv("BEXLO_WHISPER_DIR", (root / "whisper.cpp").c_str(), 1);
    std::filesystem::create_directories(root / "models");
    ::setenv("BEXLO_SPEECH_MODELS", (root / "models").c_str(), 1);
    ::setenv("HF_HOME", (root / "hf").c_str(), 1);
    ::setenv("HF_HUB_OFFLINE", "1", 1);
    ::setenv("BEXLO_CPU_THREADS", "2", 1);
    speech::prepare_process_env();
    // The file a user without network places by hand in the hub cache.
    const auto placed = hub::cache_path(speech::kModelRepo, speech::kModelFile);
    std::filesystem::create_directories(placed.parent_path());
    std::filesystem::create_symlink(fixture("ggml-whisper-tiny.bin"), placed);
  }
  void TearDown() override {
    for (const char* name : {"BEXLO_WHISPER_BIN", "BEXLO_WHISPER_DIR", "BEXLO_SPEECH_MODELS", "HF_HOME",
                             "HF_HUB_OFFLINE", "BEXLO_CPU_THREADS"})
      ::unsetenv(name);
  }

  testkit::TempDir dir;
  std::filesystem::path root = dir.path();
};

TEST_P(SpeechModel, TranscriptIsAsGoodAsTheReferenceImplementations) {
  const auto& c = GetParam();
  std::filesystem::create_directories(root / "inputs");
  const auto wav = models_testing::speak(c.spoken, c.voice, root / "inputs", "speech");

  const auto result = tools::transcribe::process_transcription(wav.filename().string(), c.language, root / "inputs",
                                                               root / "outputs");
  const std::string ours = result.at("full_text").get<std::string>();
  const std::string reference = models_testing::run_script(
      "whisper_reference.py", {"--model", fixture("whisper-tiny").string(), "--audio", wav.string(), "--language",
                               c.code, "--threads", "2"});

  const double ours_vs_reference = word_error_rate(reference, ours);
  const double ours_vs_spoken = word_error_rate(c.spoken, ours);
  const double reference_vs_spoken = word_error_rate(c.spoken, reference);
  std::printf("[%s] ours: %s\n[%s] reference: %s\n", c.name, ours.c_str(), c.name, reference.c_str());
  std::printf("[%s] WER ours vs reference %.3f; against the spoken text: ours %.3f, reference %.3f\n", c.name,
              ours_vs_reference, ours_vs_spoken, reference_vs_spoken);
  RecordProperty("wer_ours_vs_reference", std::to_string(ours_vs_reference));
  RecordProperty("wer_ours_vs_spoken", std::to_string(ours_vs_spoken));
  RecordProperty("wer_reference_vs_spoken", std::to_string(reference_vs_spoken));

  EXPECT_FALSE(ours.empty());
  EXPECT_LE(ours_vs_spoken, reference_vs_spoken + c.slack);
  EXPECT_LT(ours_vs_spoken, 0.6) << "the recogniser missed most of what was said";
}

INSTANTIATE_TEST_SUITE_P(
    Voices, SpeechModel,
    ::testing::Values(SpeechCase{"English", "en-us", "English", "en",
                                 "The quick brown fox jumps over the lazy dog. Speech recognition runs on this "
                                 "computer.",
                                 0.1},
                      SpeechCase{"Turkish", "tr", "Turkish", "tr",
                                 "Bugün hava çok güzel. İstanbul'da deniz kenarında yürüyüş yaptık.", 0.15}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bexlo
