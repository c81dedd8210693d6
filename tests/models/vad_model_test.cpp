// The converted Silero voice-activity model against the publisher's own:
// whisper.cpp's library runs our file, PyTorch runs the TorchScript model of
// the same silero-vad wheel (silero_reference.py), step by step on the same
// speech between stretches of silence.
#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstring>

#include "core/json.h"
#include "model_testing.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

using models_testing::fixture;
namespace fs = std::filesystem;

std::vector<float> samples_of(const fs::path& wav) {
  const std::string bytes = models_testing::read_text(wav);
  const auto data = bytes.find("data");
  if (data == std::string::npos) throw std::runtime_error("no data chunk in " + wav.string());
  std::vector<float> out((bytes.size() - data - 8) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + data + 8 + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

TEST(VoiceActivityModel, ConvertedFileAgreesWithThePublishersModel) {
  ggml_backend_load_all_from_path(BEXLO_WHISPER_TEST_BIN);
  testkit::TempDir dir{"bexlo-vad-model"};
  const auto speech = models_testing::speak("The quick brown fox jumps over the lazy dog. Speech recognition runs on "
                                            "this computer.",
                                            "en-us", dir.path(), "speech");
  std::vector<float> samples(3 * 16000, 0.0f);
  const auto spoken = samples_of(speech);
  samples.insert(samples.end(), spoken.begin(), spoken.end());
  samples.insert(samples.end(), 3 * 16000, 0.0f);
  // The same samples as a WAV for the reference: 16 kHz, mono, 16-bit.
  std::string pcm;
  for (float s : samples) {
    const auto v = static_cast<std::int16_t>(std::lround(s * 32768.0f));
    pcm.append(reinterpret_cast<const char*>(&v), 2);
  }
  auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(pcm.size());
  const std::string wav = "RIFF" + u32(36 + bytes) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(16000) +
                          u32(32000) + u16(2) + u16(16) + "data" + u32(bytes) + pcm;
  const auto whole = dir / "whole.wav";
  testkit::write_file(whole, wav);

  auto params = whisper_vad_default_context_params();
  params.n_threads = 2;
  params.use_gpu = false;
  whisper_vad_context* vad = whisper_vad_init_from_file_with_params(fixture("ggml-silero-vad.bin").c_str(), params);
  ASSERT_NE(vad, nullptr);
  ASSERT_TRUE(whisper_vad_detect_speech(vad, samples.data(), static_cast<int>(samples.size())));
  const std::vector<float> ours(whisper_vad_probs(vad), whisper_vad_probs(vad) + whisper_vad_n_probs(vad));
  whisper_vad_free(vad);

  const Json reference = Json::parse(models_testing::run_script(
      "silero_reference.py", {"--wheel", fixture("silero-vad.whl").string(), "--wav", whole.string()}));
  ASSERT_EQ(ours.size(), reference.size());
  double largest = 0, total = 0;
  std::size_t agree = 0, speech_steps = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double theirs = reference[i].get<double>();
    const double difference = std::abs(ours[i] - theirs);
    largest = std::max(largest, difference);
    total += difference;
    agree += (ours[i] > 0.5) == (theirs > 0.5);
    speech_steps += theirs > 0.5;
  }
  std::printf("%zu steps, %zu speech by the reference; mean difference %.4f, largest %.4f; same decision on %zu\n",
              ours.size(), speech_steps, total / ours.size(), largest, agree);
  // The library takes the convolutions in half precision, so not bit for
  // bit: measured here a mean difference of 0.023 and the same decision on
  // 354 of 358 steps, the others at the edges of speech. A mistake in the
  // layout (a transposed kernel, gates out of order) gives noise instead.
  EXPECT_LT(total / ours.size(), 0.05);
  EXPECT_GE(agree * 100, ours.size() * 97);
  EXPECT_GT(speech_steps, ours.size() / 4);  // the speech was seen at all
}

}  // namespace
}  // namespace bexlo
