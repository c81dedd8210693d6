// The live pipeline's own cost and memory, without recognition: one hour of
// 100 ms pieces through PipelineCore with a scripted result per window (as
// fast as the audio would be real time: ratio = audio seconds / seconds
// taken), and the transcript store appending 100,000 events and rendering
// them (peak memory growth against the file's size).
//
//   bench_live_pipeline [hours]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "live/logging.h"
#include "live/pipeline_core.h"
#include "live/transcript_store.h"
#include "live/whisper_server.h"

using namespace bexlo::live;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

long peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

const char* const kWords[] = {"ekonomi", "faiz", "borsa", "enflasyon", "bakan", "meclis", "seçim", "hava",
                              "deprem",  "spor", "maç",   "takım",     "şehir", "yol",    "köprü", "tren"};

// Two sentences and an unfinished tail, different for every window.
WindowRecognition scripted(std::size_t n) {
  const auto w = [&](std::size_t k) { return std::string(kWords[(n * 7 + k * 3) % 16]); };
  WindowRecognition r;
  r.segments = {{" " + w(0) + " ve " + w(1) + " konusunda " + std::to_string(n) + " numaralı açıklama yapıldı.", 0.0,
                 2.6, 0.02, -0.2},
                {" " + w(2) + " için yeni " + w(3) + " kararı " + std::to_string(n * 3) + " kişiyi ilgilendiriyor.",
                 2.6, 5.2, 0.02, -0.2},
                {" ardından " + w(4) + " ve", 5.2, 8.0, 0.02, -0.25}};
  r.audio_seconds = 8.0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::stod(argv[1]) : 1.0;
  for (const char* name : {"pipeline", "transcript_store"}) logger(name)->set_level(spdlog::level::warn);

  // Pipeline: pieces in, windows out, results applied.
  PipelineSettings settings;
  PipelineCore core(settings, true);
  const std::string piece(3200, '\x01');
  const auto pieces = static_cast<std::size_t>(hours * 3600 * 10);
  std::size_t windows = 0, finals = 0, max_buffer = 0;
  long rss_10min = 0, rss_end = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < pieces; ++i) {
    core.append(piece);
    max_buffer = std::max(max_buffer, core.buffered_bytes());
    if (i == 6000) rss_10min = rss_kib();
    if (!core.ready()) continue;
    const std::string window = core.window();
    const std::string wav = pcm16_to_wav_bytes(window, settings.sample_rate);
    for (const PipelineAction& a : core.complete_cycle(window.size(), scripted(windows++), 0.0))
      finals += a.kind == PipelineAction::Kind::event && a.event.type == "final";
  }
  const double taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rss_end = rss_kib();
  const double audio = static_cast<double>(pieces) / 10.0;
  std::printf("pipeline: %.0f s of audio, %zu windows, %zu finals in %.3f s: %.0f x real time (target >= 200)\n", audio,
              windows, finals, taken, audio / taken);
  std::printf(
      "pipeline memory: largest buffer %zu bytes (%.2f windows); RSS at 10 min %ld KiB, at the end %ld KiB "
      "(ratio %.3f, flat is 1.0)\n",
      max_buffer, static_cast<double>(max_buffer) / 256000.0, rss_10min, rss_end,
      rss_10min > 0 ? static_cast<double>(rss_end) / static_cast<double>(rss_10min) : 0.0);

  // Store: 100,000 events appended, then rendered.
  const auto dir = std::filesystem::temp_directory_path() / ("bexlo-bench-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    TranscriptStore store(dir, "https://youtu.be/benchBENCH", std::chrono::system_clock::now());
    const auto t0 = std::chrono::steady_clock::now();
    for (long n = 1; n <= 100000; ++n) {
      if (n % 10 == 0) {
        store.record("correction", "Düzeltilmiş cümle numarası " + std::to_string(n - 1) + ".", n - 1);
      } else {
        store.record("final", "Bugün açıklanan " + std::to_string(n) + " numaralı haber şöyle: ekonomi büyüdü.", n);
      }
    }
    const double append_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto size = std::filesystem::file_size(store.path());
    const long peak_before = peak_kib();
    const auto t1 = std::chrono::steady_clock::now();
    const std::string text = render_txt(store.path());
    const double render_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    const long growth = peak_kib() - peak_before;
    std::printf("store: 100000 events appended in %.2f s (%.0f events/s), file %ju bytes\n", append_s,
                100000 / append_s, static_cast<std::uintmax_t>(size));
    std::printf("store render: %.2f s, text %zu bytes, peak memory growth %ld KiB = %.2f x the file's size\n", render_s,
                text.size(), growth, static_cast<double>(growth) * 1024.0 / static_cast<double>(size));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
