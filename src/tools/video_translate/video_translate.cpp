#include "tools/video_translate/video_translate.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"
#include "core/hub.h"
#include "core/model_table.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/zip_writer.h"
#include "ml/models.h"
#include "speech/whisper.h"
#include "worker/inputs.h"
#include "core/files.h"

namespace bexlo::tools::video_translate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files the task made; removed when it ends (temporaries) or fails (everything).
class MadeFiles {
 public:
  explicit MadeFiles(fs::path input) : input_(std::move(input)) {}
  ~MadeFiles() {
    remove(temporaries_);
    if (!succeeded_) remove(results_);
  }
  MadeFiles(const MadeFiles&) = delete;
  MadeFiles& operator=(const MadeFiles&) = delete;

  const fs::path& temporary(const fs::path& path) {
    temporaries_.push_back(path);
    return path;
  }
  const fs::path& result(const fs::path& path) {
    results_.push_back(path);
    return path;
  }
  void succeeded() { succeeded_ = true; }

 private:
  void remove(const std::vector<fs::path>& paths) const {
    for (const auto& path : paths) {
      std::error_code ec;
      if (fs::equivalent(path, input_, ec)) continue;  // a stored name that collides with a temporary's
      fs::remove(path, ec);
    }
  }

  fs::path input_;
  std::vector<fs::path> temporaries_;
  std::vector<fs::path> results_;
  bool succeeded_ = false;
};


std::string last_line(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) last.assign(trimmed);
  }
  return last;
}


// What the file holds, checked before any long work: a readable container
// with a picture (cover art is no video) and a sound track.
void check_video(const fs::path& input) {
  std::error_code ec;
  if (fs::file_size(input, ec) == 0 && !ec) throw std::runtime_error("The video file is empty.");
  process::Command probe;
  probe.argv = {"ffprobe", "-v",   "error",       "-show_entries", "stream=codec_type:stream_disposition=attached_pic",
                "-of",     "json", input.string()};
  probe.output = process::Output::Stdout;
  probe.time_limit = 120s;
  probe.memory_limit = limits::program_memory(0, 0);
  const auto ran = process::run(probe);
  Json streams;
  if (ran.ok()) {
    try {
      streams = Json::parse(ran.output).value("streams", Json::array());
    } catch (const Json::exception&) {
      streams = Json();
    }
  }
  if (!streams.is_array() || streams.empty()) {
    throw std::runtime_error("The file is not a video FFmpeg can read.");
  }
  bool video = false;
  bool audio = false;
  for (const auto& stream : streams) {
    const std::string type = stream.value("codec_type", "");
    const bool cover = stream.contains("disposition") && stream["disposition"].value("attached_pic", 0) == 1;
    video = video || (type == "video" && !cover);
    audio = audio || type == "audio";
  }
  if (!video) throw std::runtime_error("The file has no video stream.");
  if (!audio) throw std::runtime_error("The video has no audio track to transcribe.");
}

void run_ffmpeg(std::vector<std::string> args, const std::string& what) {
  args.insert(args.begin(), "ffmpeg");
  process::Command command;
  command.argv = std::move(args);
  command.output = process::Output::Combined;
  command.memory_limit = limits::program_memory(0, 0);  // it streams: its needs do not grow with the file
  const auto ran = process::run(command);
  if (!ran.ok()) {
    const std::string reason = last_line(ran.output);
    throw std::runtime_error(what + " failed (ffmpeg " + ran.error + ")" + (reason.empty() ? "" : ": " + reason));
  }
}

void write_output(MadeFiles& made, const fs::path& path, const std::string& content) {
  write_file_atomically(made.result(path), content);
}

}  // namespace

fs::path resolve_whisper_model(const std::function<void(const download::Progress&)>& on_progress) {
  const fs::path local = speech::local_model_path();
  std::error_code ec;
  if (fs::is_regular_file(local, ec)) return local;
  download::Options options;
  options.on_progress = on_progress;
  options.check_content = speech::check_model_file;
  const models::Model& model = models::get("whisper-large-v3-turbo");
  return hub::cached_file(models::repo(model), model.files.front().name, "main", options);
}

Json process_video_translate(const Request& request, const Context& context) {
  auto step = [&context](const char* name) {
    log::info("video translation: {}", name);
    if (context.progress) context.progress(name);
  };
  const fs::path input = worker::existing_input(context.inputs, request.filename);
  std::error_code ec;
  const fs::path whisper = speech::whisper_cli();
  if (!fs::is_regular_file(whisper, ec))
    throw std::runtime_error("Bundled whisper-cli is missing: " + whisper.string());
  check_video(input);
  const std::string threads = std::to_string(ml::llm_threads());
  const fs::path model = resolve_whisper_model(context.model_download);

  const std::string file_id = fs::path(request.filename).stem().string();
  MadeFiles made(input);
  const fs::path wav = made.temporary(context.inputs / (file_id + ".wav"));
  const fs::path recognised_srt = made.temporary(context.inputs / (file_id + ".srt"));
  made.temporary(context.inputs / (file_id + ".txt"));
  fs::create_directories(context.outputs);

  step(kSteps[0]);
  try {
    speech::to_wav16k(input, wav);
  } catch (const speech::ProgramFailed& e) {
    throw std::runtime_error("Audio extraction failed: " + last_line(e.what()));
  }

  step(kSteps[1]);
  std::string log;
  try {
    log =
        speech::run_whisper_cli({"-t", threads, "-m", model.string(), "-f", wav.string(), "-osrt", "-otxt", "-of",
                                 (context.inputs / file_id).string(), "-mc", "0", "-sns", "-et", "2.2", "-l", "auto"});
  } catch (const speech::ProgramFailed& e) {
    throw std::runtime_error("Whisper failed: " + std::string(e.what()));
  }
  if (!fs::is_regular_file(recognised_srt, ec)) throw std::runtime_error("Whisper did not produce an SRT file.");
  const std::string heard = files::read_file(recognised_srt);

  step(kSteps[2]);
  const std::string detected = detect_language(log);

  const fs::path original_srt = context.outputs / (file_id + "_original.srt");
  write_output(made, original_srt, heard);
  const auto blocks = parse_srt(speech::utf8_text(heard));
  if (blocks.empty()) throw std::runtime_error("No subtitle blocks found in Whisper output.");
  const fs::path original_txt = context.outputs / (file_id + "_original.txt");
  write_output(made, original_txt, blocks_text(blocks));

  step(kSteps[3]);
  const auto translated = translate_chunks_with_llm(blocks, request.target_lang, context.load_model);

  step(kSteps[4]);
  const fs::path translated_srt = context.outputs / (file_id + "_translated.srt");
  const fs::path translated_txt = context.outputs / (file_id + "_translated.txt");
  const fs::path translated_vtt = context.outputs / (file_id + "_translated.vtt");
  write_output(made, translated_srt, blocks_to_srt(translated));
  write_output(made, translated_txt, blocks_text(translated));
  write_output(made, translated_vtt, blocks_to_vtt(translated));

  step(kSteps[5]);
  const fs::path video = made.result(context.outputs / (file_id + "_translated.mp4"));
  produce_file_atomically(video, [&](const fs::path& part) {
    // The part file's name says nothing of its format, hence -f.
    if (request.output_type == "soft") {
      run_ffmpeg({"-y", "-i", input.string(), "-i", translated_srt.string(), "-c", "copy", "-c:s", "mov_text", "-map",
                  "0", "-map", "1", "-f", "mp4", part.string()},
                 "Adding the subtitle track");
    } else {
      run_ffmpeg({"-y", "-i", input.string(), "-vf", burn_in_filter(fs::absolute(translated_srt)), "-c:v", "libx264",
                  "-crf", "18", "-preset", "medium", "-c:a", "copy", "-f", "mp4", part.string()},
                 "Burning in the subtitles");
    }
  });

  step(kSteps[6]);
  const fs::path zip = made.result(context.outputs / (file_id + "_results.zip"));
  produce_file_atomically(zip, [&](const fs::path& part) {
    ZipWriter archive(part);
    for (const auto* file : {&video, &translated_srt, &original_txt, &translated_txt}) {
      archive.add_file(file->filename().string(), *file, ZipWriter::Method::Deflate);
    }
    archive.finish();
  });

  made.succeeded();
  return Json{{"status", "SUCCESS"},
              {"detected_lang", detected},
              {"detected_lang_display", language_display(detected)},
              {"output_video", video.filename().string()},
              {"output_srt", translated_srt.filename().string()},
              {"output_vtt", translated_vtt.filename().string()},
              {"output_original_txt", original_txt.filename().string()},
              {"output_translated_txt", translated_txt.filename().string()},
              {"output_zip", zip.filename().string()}};
}

}  // namespace bexlo::tools::video_translate
