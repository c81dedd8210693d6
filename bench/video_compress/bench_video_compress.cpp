// The video worker's task bodies against plain ffmpeg runs with the same
// arguments, in the same run on the same clips: compression, a lossless
// join and a join with the outro conformed. Each figure is the median of
// the repetitions, the two sides interleaved so that load hits both alike.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/process.h"
#include "tools/video_compress/video.h"

namespace fs = std::filesystem;
using namespace bexlo;
using namespace bexlo::tools::video;

namespace {

void ffmpeg(const std::vector<std::string>& arguments) {
  process::Command command;
  command.argv = {"ffmpeg"};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.output = process::Output::Combined;
  const process::Result result = process::run(command);
  if (!result.ok()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n%s\n", result.error.c_str(), result.output.c_str());
    std::exit(1);
  }
}

void make_clip(const fs::path& file, const std::string& size, const std::string& seconds, const std::string& tone) {
  ffmpeg({"-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          "testsrc2=size=" + size + ":rate=25",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=" + tone + ":sample_rate=44100",
          "-t",
          seconds,
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-crf",
          "12",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-ac",
          "2",
          file.string()});
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void expect(const Json& record, const char* what) {
  if (record.contains("error")) {
    std::fprintf(stderr, "%s failed: %s\n", what, record.dump().c_str());
    std::exit(1);
  }
}

void report(const char* name, std::vector<double>& ours, std::vector<double>& plain) {
  const double a = median(ours), b = median(plain);
  std::printf("%-28s worker %7.3f s   ffmpeg %7.3f s   ratio %.3f x\n", name, a, b, a / b);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string clip_seconds = argc > 2 ? argv[2] : "6";
  const fs::path dir = fs::temp_directory_path() / ("bexlo-bench-video-" + std::to_string(::getpid()));
  const fs::path inputs = dir / "inputs", outputs = dir / "outputs", plain = dir / "plain";
  for (const auto& folder : {inputs, outputs, plain}) fs::create_directories(folder);

  make_clip(inputs / "main.mp4", "1280x720", clip_seconds, "440");
  make_clip(inputs / "same.mp4", "1280x720", "2", "660");
  make_clip(inputs / "outro.mp4", "640x360", "2", "880");
  std::printf("clips: main %s s 1280x720 (%.1f MiB), outros 2 s; %d repetitions\n", clip_seconds.c_str(),
              static_cast<double>(fs::file_size(inputs / "main.mp4")) / 1048576.0, repetitions);

  const Probe main_probe = probe_file(inputs / "main.mp4");
  const ConformTarget target = conform_target(main_probe);
  const fs::path list = plain / "mylist.txt";

  std::vector<double> compress_ours, compress_plain, copy_ours, copy_plain, conform_ours, conform_plain;
  for (int i = 0; i < repetitions; ++i) {
    compress_ours.push_back(seconds([&] { expect(process_video_compress("main.mp4", inputs, outputs), "compress"); }));
    compress_plain.push_back(
        seconds([&] { ffmpeg(compress_arguments(inputs / "main.mp4", plain / "main_compressed.mp4")); }));

    copy_ours.push_back(seconds([&] { expect(video_concat("main.mp4", "same.mp4", inputs, outputs), "join"); }));
    copy_plain.push_back(seconds([&] {
      create_mylist(inputs / "main.mp4", inputs / "same.mp4", list);
      ffmpeg(concat_copy_arguments(list, plain / "main_with_outro.mp4"));
    }));

    conform_ours.push_back(
        seconds([&] { expect(video_concat("main.mp4", "outro.mp4", inputs, outputs), "conformed join"); }));
    conform_plain.push_back(seconds([&] {
      ffmpeg(conform_arguments(inputs / "outro.mp4", target, plain / "outro_conformed.mp4"));
      create_mylist(inputs / "main.mp4", plain / "outro_conformed.mp4", list);
      ffmpeg(final_concat_arguments(list, plain / "main_with_outro.mp4"));
    }));
  }
  report("compression", compress_ours, compress_plain);
  report("lossless join", copy_ours, copy_plain);
  report("join, outro conformed", conform_ours, conform_plain);
  fs::remove_all(dir);
  return 0;
}
