#pragma once
// Video compression and concatenation on the ffmpeg and ffprobe programs;
// the join reads its two files' streams with libavformat in this process.
// Neither task throws: every problem becomes a result record with `error`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"

namespace bexlo::tools::video {

struct VideoOptions {
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  // A long film on a slow machine takes hours; a hung program must not hold
  // the worker for ever.
  std::chrono::milliseconds ffmpeg_time_limit = std::chrono::hours(12);
  std::chrono::milliseconds ffprobe_time_limit = std::chrono::minutes(2);
};

// The first stream of a kind ("v:0", "a:0") as ffprobe reports its
// codec_name, width, height, r_frame_rate, pix_fmt, sample_rate, channels and
// time_base; an empty object when the probe fails or finds no such stream.
Json probe_stream(const std::filesystem::path& file, const std::string& selector, const VideoOptions& options = {});

// A file's first video and first audio stream, with the same fields, names
// and types as probe_stream, read in this process (no program started);
// ffprobe_time_limit bounds it. Empty where the file cannot be read.
struct Probe {
  Json video = Json::object();
  Json audio = Json::object();
  std::string container;  // ffprobe's format_name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
};
Probe probe_file(const std::filesystem::path& file, const VideoOptions& options = {});

// True when the two can be joined by stream copy: video codec, width, height,
// frame rate, audio codec, sample rate, channel count and video time base
// are equal (a value missing on both sides counts as equal).
bool streams_match(const Probe& main, const Probe& outro);

// What the outro is re-encoded to, from the main video's probe.
struct ConformTarget {
  long long width = 1920;
  long long height = 1080;
  std::string frame_rate = "30/1";
  std::string pix_fmt = "yuv420p";
  std::string video_encoder = "libx264";
  std::string audio_encoder = "aac";
  std::string sample_rate = "44100";
  long long channels = 2;
  std::string timescale = "90000";
};
ConformTarget conform_target(const Probe& main);
// True when an outro can be encoded to the main video's own codecs
// (H.264, HEVC, VP9, AV1; AAC, MP3, Opus or no sound), so that the main
// video joins as it is.
bool conformable(const Probe& main);
// True for the MP4 family (MP4, MOV), whose time bases the conformed outro
// shares.
bool mp4_family(const Probe& file);

// ffmpeg's arguments (without the program) for each run.
std::vector<std::string> compress_arguments(const std::filesystem::path& input, const std::filesystem::path& output);
std::vector<std::string> concat_copy_arguments(const std::filesystem::path& list, const std::filesystem::path& output);
std::vector<std::string> conform_arguments(const std::filesystem::path& outro, const ConformTarget& target,
                                           const std::filesystem::path& output);
std::vector<std::string> final_concat_arguments(const std::filesystem::path& list, const std::filesystem::path& output);
// The main video copied into MP4 with the target's video timescale (the
// concat demuxer takes every part's timestamps in the first part's time
// bases, so they must agree), and with a silent AAC track of the target's
// format when `add_silence` (a main video without sound would otherwise
// drop the outro's).
std::vector<std::string> rewrap_arguments(const std::filesystem::path& input, const ConformTarget& target,
                                          bool add_silence, const std::filesystem::path& output);

// The concat demuxer's list: one line "file '<path>'" per path, main first;
// a single quote inside a path written as '\'' so that no name can end the
// quoting. Throws std::invalid_argument for a path with a line break, which
// the list cannot hold.
std::string concat_list_text(const std::filesystem::path& first, const std::filesystem::path& second);
void create_mylist(const std::filesystem::path& first, const std::filesystem::path& second,
                   const std::filesystem::path& list);

// Sizes in MiB and the reduction, each rounded to two decimals.
struct SizeFigures {
  double original_mb = 0;
  double compressed_mb = 0;
  double reduction_percent = 0;
};
SizeFigures size_figures(std::uintmax_t original_bytes, std::uintmax_t compressed_bytes);

// video_compress.process: inputs/<filename> to outputs/<base>_compressed.mp4.
Json process_video_compress(const std::string& filename, const std::filesystem::path& inputs_dir,
                            const std::filesystem::path& outputs_dir, const VideoOptions& options = {});

// video.concat: inputs/<main> followed by inputs/<outro> into
// outputs/<main base>_with_outro.mp4.
Json video_concat(const std::string& main_filename, const std::string& outro_filename,
                  const std::filesystem::path& inputs_dir, const std::filesystem::path& outputs_dir,
                  const VideoOptions& options = {});

}  // namespace bexlo::tools::video
