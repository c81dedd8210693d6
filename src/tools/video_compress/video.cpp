#include "tools/video_compress/video.h"

#include <cmath>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "core/limits.h"
#include "core/log.h"
#include "core/process.h"
#include "worker/inputs.h"

namespace bexlo::tools::video {
namespace {

namespace fs = std::filesystem;

// Removes the files it holds when the task leaves, whichever way it leaves.
class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers() {
    for (const auto& file : files_) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  }
  fs::path add(fs::path file) {
    files_.push_back(file);
    return file;
  }

 private:
  std::vector<fs::path> files_;
};

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// A stored input: a plain file name (no folders, so a task cannot reach
// outside the inputs folder) of a regular file. Absolute, so that no name
// can be read by ffmpeg as an option or a protocol.
std::optional<fs::path> stored_input(const std::string& name, const fs::path& inputs_dir) {
  return worker::stored_input(fs::absolute(inputs_dir), name);
}

std::string base_name(const std::string& filename) { return fs::path(filename).stem().string(); }

process::Result run_ffmpeg(const std::vector<std::string>& arguments, const VideoOptions& options) {
  process::Command command;
  command.argv.push_back(options.ffmpeg);
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  // ffmpeg writes its files itself; what it says goes to standard error.
  command.output = process::Output::Combined;
  command.time_limit = options.ffmpeg_time_limit;
  command.memory_limit = limits::program_memory(0, 0);  // it streams: its needs do not grow with the file
  return process::run(command);
}

// What ffmpeg said, or why it did not run or finish at all.
std::string said(const process::Result& result) {
  if (!result.started || result.timed_out) return result.error;
  return result.output.empty() ? result.error : result.output;
}

bool finished(const process::Result& result, const fs::path& output) {
  std::error_code ec;
  return result.ok() && fs::is_regular_file(output, ec);
}

const Json& field(const Json& stream, const char* name) {
  static const Json missing;
  if (!stream.is_object()) return missing;
  auto found = stream.find(name);
  return found == stream.end() ? missing : *found;
}

std::string text_or(const Json& stream, const char* name, const std::string& fallback) {
  const Json& value = field(stream, name);
  return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : fallback;
}

long long whole_or(const Json& stream, const char* name, long long fallback) {
  const Json& value = field(stream, name);
  if (value.is_number_integer()) return value.get<long long>();
  return fallback;
}

double two_decimals(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

bool mp4_family(const Probe& file) { return file.container.find("mp4") != std::string::npos; }

bool conformable(const Probe& main) {
  const std::string video = text_or(main.video, "codec_name", "");
  const std::string audio = text_or(main.audio, "codec_name", "");
  const bool video_ok = video == "h264" || video == "hevc" || video == "vp9" || video == "av1";
  const bool audio_ok = main.audio.empty() || audio == "aac" || audio == "mp3" || audio == "opus";
  return video_ok && audio_ok;
}

Json probe_stream(const fs::path& file, const std::string& selector, const VideoOptions& options) {
  process::Command command;
  command.argv = {options.ffprobe,
                  "-v",
                  "error",
                  "-select_streams",
                  selector,
                  "-show_entries",
                  "stream=codec_name,width,height,r_frame_rate,pix_fmt,sample_rate,channels,time_base",
                  "-of",
                  "json",
                  file.string()};
  command.output = process::Output::Stdout;
  command.time_limit = options.ffprobe_time_limit;
  command.memory_limit = limits::program_memory(0, 0);
  const process::Result result = process::run(command);
  if (!result.ok()) return Json::object();
  try {
    const Json report = Json::parse(result.output);
    const Json& streams = field(report, "streams");
    if (streams.is_array() && !streams.empty() && streams.front().is_object()) return streams.front();
  } catch (const Json::exception&) {
    // Unreadable report: no stream.
  }
  return Json::object();
}

namespace {

// "num/den" as ffprobe writes a rational.
std::string rational_text(AVRational value) { return std::to_string(value.num) + "/" + std::to_string(value.den); }

// One stream's fields, named and typed as ffprobe's JSON report gives them
// (sample_rate as text, the rest as numbers or text), so that records from
// either source compare equal.
Json stream_fields(const AVStream& stream) {
  const AVCodecParameters& par = *stream.codecpar;
  Json fields = Json::object();
  if (const AVCodecDescriptor* descriptor = avcodec_descriptor_get(par.codec_id)) fields["codec_name"] = descriptor->name;
  if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
    fields["width"] = par.width;
    fields["height"] = par.height;
    if (const char* format = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par.format))) fields["pix_fmt"] = format;
  } else if (par.codec_type == AVMEDIA_TYPE_AUDIO) {
    fields["sample_rate"] = std::to_string(par.sample_rate);
    fields["channels"] = par.ch_layout.nb_channels;
  }
  fields["r_frame_rate"] = rational_text(stream.r_frame_rate);
  fields["time_base"] = rational_text(stream.time_base);
  return fields;
}

// Stops a probe that runs past its time limit (a file that makes the
// stream analysis read for ever).
int past_deadline(void* opaque) {
  const auto* deadline = static_cast<const std::chrono::steady_clock::time_point*>(opaque);
  return std::chrono::steady_clock::now() > *deadline ? 1 : 0;
}

}  // namespace

// Read in this process with libavformat, as ffprobe itself reads it: the
// ffprobe program's start (its many libraries) costs about a tenth of a
// second, most of a short join's time. The stream analysis is ffprobe's own
// (avformat_find_stream_info with its defaults), so the fields are the same.
Probe probe_file(const fs::path& file, const VideoOptions& options) {
  Probe probe;
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return probe;
  const auto deadline = std::chrono::steady_clock::now() + options.ffprobe_time_limit;
  context->interrupt_callback = {past_deadline, const_cast<std::chrono::steady_clock::time_point*>(&deadline)};
  // Plain files only, as the stored inputs are: a name is never read as a
  // protocol or a device.
  context->protocol_whitelist = av_strdup("file");
  if (avformat_open_input(&context, ("file:" + file.string()).c_str(), nullptr, nullptr) != 0) return probe;
  struct Closer {
    AVFormatContext** context;
    ~Closer() { avformat_close_input(context); }
  } closer{&context};
  if (avformat_find_stream_info(context, nullptr) < 0) return probe;
  probe.container = context->iformat != nullptr && context->iformat->name != nullptr ? context->iformat->name : "";
  // The first of each kind, as "v:0" and "a:0" select them.
  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream& stream = *context->streams[i];
    const AVMediaType kind = stream.codecpar->codec_type;
    Json* slot = kind == AVMEDIA_TYPE_VIDEO ? &probe.video : kind == AVMEDIA_TYPE_AUDIO ? &probe.audio : nullptr;
    if (slot == nullptr || !slot->empty()) continue;
    *slot = stream_fields(stream);
  }
  return probe;
}

bool streams_match(const Probe& main, const Probe& outro) {
  const std::pair<bool, const char*> fields[] = {
      {true, "codec_name"},  {true, "width"},        {true, "height"},    {true, "r_frame_rate"},
      {false, "codec_name"}, {false, "sample_rate"}, {false, "channels"}, {true, "time_base"},
  };
  for (const auto& [video, name] : fields) {
    const Json& a = field(video ? main.video : main.audio, name);
    const Json& b = field(video ? outro.video : outro.audio, name);
    if (a != b) return false;
  }
  return true;
}

ConformTarget conform_target(const Probe& main) {
  ConformTarget target;
  target.width = whole_or(main.video, "width", target.width);
  target.height = whole_or(main.video, "height", target.height);
  target.frame_rate = text_or(main.video, "r_frame_rate", target.frame_rate);
  target.pix_fmt = text_or(main.video, "pix_fmt", target.pix_fmt);

  const std::string video_codec = text_or(main.video, "codec_name", "h264");
  if (video_codec == "hevc") {
    target.video_encoder = "libx265";
  } else if (video_codec == "vp9") {
    target.video_encoder = "libvpx-vp9";
  } else if (video_codec == "av1") {
    target.video_encoder = "libsvtav1";
  }
  const std::string audio_codec = text_or(main.audio, "codec_name", "aac");
  if (audio_codec == "mp3") {
    target.audio_encoder = "libmp3lame";
  } else if (audio_codec == "opus") {
    target.audio_encoder = "libopus";
  }
  target.sample_rate = text_or(main.audio, "sample_rate", target.sample_rate);
  target.channels = whole_or(main.audio, "channels", target.channels);

  const std::string time_base = text_or(main.video, "time_base", "1/90000");
  const auto slash = time_base.find('/');
  if (slash != std::string::npos && slash + 1 < time_base.size()) target.timescale = time_base.substr(slash + 1);
  return target;
}

std::vector<std::string> compress_arguments(const fs::path& input, const fs::path& output) {
  return {"-y",      "-i",   input.string(), "-vcodec", "libx264", "-crf", "24",
          "-preset", "fast", "-c:a",         "aac",     "-b:a",    "128k", output.string()};
}

std::vector<std::string> concat_copy_arguments(const fs::path& list, const fs::path& output) {
  return {"-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", output.string()};
}

std::vector<std::string> conform_arguments(const fs::path& outro, const ConformTarget& target, const fs::path& output) {
  const std::string size = std::to_string(target.width) + ":" + std::to_string(target.height);
  const std::string filters = "scale=" + size + ":force_original_aspect_ratio=decrease,pad=" + size +
                              ":(ow-iw)/2:(oh-ih)/2,fps=" + target.frame_rate + ",format=" + target.pix_fmt;
  std::vector<std::string> args = {"-y",      "-i",  outro.string(), "-vf", filters, "-c:v", target.video_encoder,
                                   "-preset", "fast"};
  if (target.video_encoder == "libx264" || target.video_encoder == "libx265") args.insert(args.end(), {"-crf", "20"});
  // The muxer's timescale, whatever the encoder: the join copies timestamps
  // as they are, so the outro's must count in the main video's units.
  args.insert(args.end(), {"-video_track_timescale", target.timescale});
  args.insert(args.end(), {"-c:a", target.audio_encoder, "-ar", target.sample_rate, "-ac",
                           std::to_string(target.channels), output.string()});
  return args;
}

std::vector<std::string> final_concat_arguments(const fs::path& list, const fs::path& output) {
  return {"-y",    "-f",           "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "-video_track_timescale",
          "90000", output.string()};
}

std::vector<std::string> rewrap_arguments(const fs::path& input, const ConformTarget& target, bool add_silence,
                                          const fs::path& output) {
  std::vector<std::string> args = {"-y", "-i", input.string()};
  if (add_silence) {
    const std::string layout = target.channels == 1 ? "mono" : "stereo";
    args.insert(args.end(),
                {"-f", "lavfi", "-i", "anullsrc=channel_layout=" + layout + ":sample_rate=" + target.sample_rate,
                 "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-ar", target.sample_rate, "-ac",
                 std::to_string(target.channels), "-shortest"});
  } else {
    args.insert(args.end(), {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy"});
  }
  args.insert(args.end(), {"-video_track_timescale", target.timescale, output.string()});
  return args;
}

std::string concat_list_text(const fs::path& first, const fs::path& second) {
  std::string list;
  for (const fs::path* path : {&first, &second}) {
    const std::string name = path->string();
    if (name.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("A file name with a line break cannot be joined: " + name);
    list += "file '";
    for (char c : name) {
      if (c == '\'') {
        list += "'\\''";
      } else {
        list += c;
      }
    }
    list += "'\n";
  }
  return list;
}

void create_mylist(const fs::path& first, const fs::path& second, const fs::path& list) {
  const std::string text = concat_list_text(first, second);
  std::ofstream out(list, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("Could not write the concat list " + list.string());
}

SizeFigures size_figures(std::uintmax_t original_bytes, std::uintmax_t compressed_bytes) {
  constexpr double kMiB = 1048576.0;
  SizeFigures figures;
  figures.original_mb = two_decimals(static_cast<double>(original_bytes) / kMiB);
  figures.compressed_mb = two_decimals(static_cast<double>(compressed_bytes) / kMiB);
  if (original_bytes > 0)
    figures.reduction_percent =
        two_decimals(100.0 - static_cast<double>(compressed_bytes) / static_cast<double>(original_bytes) * 100.0);
  return figures;
}

Json process_video_compress(const std::string& filename, const fs::path& inputs_dir, const fs::path& outputs_dir,
                            const VideoOptions& options) {
  try {
    const auto input = stored_input(filename, inputs_dir);
    if (!input) return Json{{"error", "Input file not found."}};
    // Without a picture there is nothing to compress: ffmpeg would write an
    // audio-only MP4 and call it done.
    if (probe_stream(*input, "v:0", options).empty())
      return Json{{"error", "No video stream found in the input file."}};

    const std::string output_name = base_name(filename) + "_compressed.mp4";
    fs::create_directories(outputs_dir);
    const fs::path output = fs::absolute(outputs_dir) / output_name;
    const process::Result result = run_ffmpeg(compress_arguments(*input, output), options);
    if (!result.ok()) {
      remove_quietly(output);
      log::error("FFmpeg error: {}", said(result));
      return Json{{"error", "Video compression failed: " + said(result)}};
    }
    std::error_code ec;
    if (!fs::is_regular_file(output, ec)) return Json{{"error", "Compression failed for unknown reasons."}};

    const SizeFigures figures = size_figures(fs::file_size(*input), fs::file_size(output));
    return Json{{"download_url", "/outputs/" + output_name},
                {"output_file", output_name},
                {"original_mb", figures.original_mb},
                {"compressed_mb", figures.compressed_mb},
                {"reduction_percent", figures.reduction_percent}};
  } catch (const std::exception& e) {
    log::error("Video compression of {} failed: {}", filename, e.what());
    return Json{{"error", e.what()}};
  }
}

Json video_concat(const std::string& main_filename, const std::string& outro_filename, const fs::path& inputs_dir,
                  const fs::path& outputs_dir, const VideoOptions& options) {
  try {
    const auto main = stored_input(main_filename, inputs_dir);
    const auto outro = stored_input(outro_filename, inputs_dir);
    if (!main || !outro) return Json{{"error", "Input files not found."}};

    auto probing_outro = std::async(std::launch::async, [&] { return probe_file(*outro, options); });
    const Probe main_probe = probe_file(*main, options);
    const Probe outro_probe = probing_outro.get();
    // Joined without a picture, the output would be sound only (or a
    // picture made from defaults) reported as a success.
    if (main_probe.video.empty()) return Json{{"error", "The main video could not be read or has no video stream."}};
    if (outro_probe.video.empty()) return Json{{"error", "The outro video could not be read or has no video stream."}};

    const fs::path inputs = main->parent_path();
    const std::string base = base_name(main_filename);
    const std::string output_name = base + "_with_outro.mp4";
    fs::create_directories(outputs_dir);
    const fs::path output = fs::absolute(outputs_dir) / output_name;
    const Json done{{"download_url", "/outputs/" + output_name}, {"output_file", output_name}};
    Leftovers leftovers;
    const fs::path list = leftovers.add(inputs / ("mylist_" + base + ".txt"));

    if (streams_match(main_probe, outro_probe)) {
      create_mylist(*main, *outro, list);
      const process::Result result = run_ffmpeg(concat_copy_arguments(list, output), options);
      if (finished(result, output)) {
        Json record = done;
        record["status"] = "Lossless concat successful";
        return record;
      }
      log::warn("Lossless concat failed: {}", said(result));
    }

    log::info("Phase 1 failed or skipped. Attempting Phase 2 (Re-encode Outro)...");
    const ConformTarget target = conform_target(main_probe);
    const fs::path conformed = leftovers.add(inputs / (base + "_outro_conformed.mp4"));
    const process::Result reencode = run_ffmpeg(conform_arguments(*outro, target, conformed), options);
    if (!reencode.ok()) {
      remove_quietly(output);
      return Json{{"error", "Failed to re-encode outro: " + said(reencode)}};
    }

    // The join copies streams, so both parts must carry the same codecs. A
    // main video in a codec the outro cannot be encoded to (Motion JPEG,
    // MPEG-4 Part 2, PCM sound...) is conformed as well; joined as it is, the
    // output would hold two codecs in one stream and not play past the join.
    fs::path first = *main;
    bool main_in_mp4 = mp4_family(main_probe);
    if (!conformable(main_probe)) {
      log::info("The main video's codecs cannot be matched: re-encoding it too.");
      const fs::path main_conformed = leftovers.add(inputs / (base + "_main_conformed.mp4"));
      const process::Result result = run_ffmpeg(conform_arguments(*main, target, main_conformed), options);
      if (!finished(result, main_conformed)) {
        remove_quietly(output);
        return Json{{"error", "Failed to re-encode the main video: " + said(result)}};
      }
      first = main_conformed;
      main_in_mp4 = true;
    }

    // The join takes its streams and time bases from the main video: after
    // a main video without sound the outro's would be dropped, and a main
    // video outside MP4 counts its time in other units than the conformed
    // outro. Such a main video is copied into MP4 first (a silent track of
    // the outro's format added where it has none).
    const bool add_silence = main_probe.audio.empty() && !outro_probe.audio.empty();
    if (add_silence || !main_in_mp4) {
      const fs::path rewrapped = leftovers.add(inputs / (base + "_main_rewrapped.mp4"));
      const process::Result result = run_ffmpeg(rewrap_arguments(first, target, add_silence, rewrapped), options);
      if (!finished(result, rewrapped)) {
        remove_quietly(output);
        return Json{{"error", "Failed to prepare the main video: " + said(result)}};
      }
      first = rewrapped;
    }

    create_mylist(first, conformed, list);
    const process::Result joined = run_ffmpeg(final_concat_arguments(list, output), options);
    if (finished(joined, output)) {
      Json record = done;
      record["status"] = "Re-encoded concat successful";
      return record;
    }
    remove_quietly(output);
    return Json{{"error", "Final concat failed: " + said(joined)}};
  } catch (const std::exception& e) {
    log::error("Video concat of {} and {} failed: {}", main_filename, outro_filename, e.what());
    return Json{{"error", e.what()}};
  }
}

}  // namespace bexlo::tools::video
