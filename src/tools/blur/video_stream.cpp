#include "tools/blur/video_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/atomic_file.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/process.h"

namespace bexlo::tools::blur {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// A rate such as "25/1" as a number; 0 when it does not read as one.
double rate_value(const std::string& rate) {
  const auto slash = rate.find(47);
  try {
    if (slash == std::string::npos) return std::stod(rate);
    const double num = std::stod(rate.substr(0, slash));
    const double den = std::stod(rate.substr(slash + 1));
    return den > 0 ? num / den : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "";
  const Json& value = object.at(key);
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The rotation a player applies, in degrees, from the display matrix or the
// older "rotate" tag; the decoder applies it too.
int rotation_of(const Json& stream) {
  if (stream.contains("side_data_list")) {
    for (const auto& side : stream.at("side_data_list")) {
      if (side.contains("rotation") && side.at("rotation").is_number()) return side.at("rotation").get<int>();
    }
  }
  if (stream.contains("tags")) return std::atoi(text_of(stream.at("tags"), "rotate").c_str());
  return 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The last lines a program wrote to its standard error, for messages.
class ErrorTail {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      if (line.empty()) return;
      lines_.push_back(line);
      if (lines_.size() > 5) lines_.pop_front();
    };
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const auto& line : lines_) joined += (joined.empty() ? "" : "; ") + line;
    return joined;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
};

std::string reason(const process::Result& result, ErrorTail& tail) {
  const std::string said = tail.text();
  return said.empty() ? result.error : said;
}

struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!path.empty()) fs::remove(path, ignored);
  }
};

void append(std::vector<std::string>& argv, std::initializer_list<std::string> more) {
  argv.insert(argv.end(), more.begin(), more.end());
}

// Hands finished frames to the encoder on a thread of its own, so that the
// caller goes on decoding and detecting while the encoder takes a frame. At
// most `capacity` frames wait; the frames' buffers must not be reused.
class EncoderFeed {
 public:
  EncoderFeed(process::Child& encoder, std::size_t frame_bytes, std::size_t capacity)
      : encoder_(encoder), frame_bytes_(frame_bytes), capacity_(capacity), thread_([this] { run(); }) {}
  ~EncoderFeed() {
    {
      std::lock_guard lock(mutex_);
      waiting_.clear();  // left after a failure: not written any more
    }
    stop();
  }

  // False once the encoder no longer takes frames.
  bool push(const cv::Mat& frame) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return gone_ || waiting_.size() < capacity_; });
    if (gone_) return false;
    waiting_.push_back(frame);
    work_.notify_one();
    return true;
  }
  // Waits until every frame is written (or the encoder is gone).
  void drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return gone_ || (waiting_.empty() && !writing_); });
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  bool gone() {
    std::lock_guard lock(mutex_);
    return gone_;
  }
  std::int64_t written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  void run() {
    while (true) {
      cv::Mat frame;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;  // stopping, all written
        frame = waiting_.front();
        waiting_.pop_front();
        writing_ = true;
      }
      const bool ok = encoder_.write_input(frame.data, frame_bytes_);
      {
        std::lock_guard lock(mutex_);
        writing_ = false;
        if (ok) {
          ++written_;
        } else {
          gone_ = true;
          waiting_.clear();
        }
      }
      room_.notify_all();
      if (!ok) return;
    }
  }

  process::Child& encoder_;
  const std::size_t frame_bytes_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable work_, room_;
  std::deque<cv::Mat> waiting_;
  bool writing_ = false;
  bool gone_ = false;
  bool stopping_ = false;
  std::int64_t written_ = 0;
  std::thread thread_;  // last: starts once the rest is set
};

}  // namespace

VideoInfo probe_video(const fs::path& video) {
  process::Command command;
  command.argv = {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", video.string()};
  command.output = process::Output::Stdout;
  command.time_limit = 60s;
  command.memory_limit = limits::program_memory(0, 0);
  const process::Result result = process::run(command);
  if (!result.ok()) throw std::runtime_error("the video cannot be read (ffprobe: " + result.error + ")");
  Json facts;
  try {
    facts = Json::parse(result.output);
  } catch (const Json::exception&) {
    throw std::runtime_error("the video cannot be read: ffprobe gave no description of it");
  }
  VideoInfo info;
  const Json* video_stream = nullptr;
  const Json streams = facts.value("streams", Json::array());
  for (const auto& stream : streams) {
    const std::string type = stream.value("codec_type", "");
    const bool cover = stream.contains("disposition") && stream.at("disposition").value("attached_pic", 0) == 1;
    if (type == "video" && !video_stream && !cover) video_stream = &stream;
    if (type == "audio") info.has_audio = true;
  }
  if (!video_stream) throw std::runtime_error("the file holds no video stream");
  info.width = video_stream->value("width", 0);
  info.height = video_stream->value("height", 0);
  if (info.width <= 0 || info.height <= 0) throw std::runtime_error("the video stream has no frame size");
  if (std::abs(rotation_of(*video_stream)) % 180 == 90) std::swap(info.width, info.height);

  // The nominal rate, unless it is a time base rather than a frame rate.
  info.frame_rate = text_of(*video_stream, "r_frame_rate");
  info.fps = rate_value(info.frame_rate);
  if (info.fps <= 0 || info.fps > 240) {
    info.frame_rate = text_of(*video_stream, "avg_frame_rate");
    info.fps = rate_value(info.frame_rate);
  }
  if (info.fps <= 0) throw std::runtime_error("the video stream has no frame rate");

  const long long counted = std::atoll(text_of(*video_stream, "nb_frames").c_str());
  if (counted > 0) {
    info.frames = counted;
  } else {
    double duration = rate_value(text_of(*video_stream, "duration"));
    if (duration <= 0 && facts.contains("format")) duration = rate_value(text_of(facts.at("format"), "duration"));
    if (duration > 0) info.frames = static_cast<std::int64_t>(std::llround(duration * info.fps));
  }
  return info;
}

std::int64_t transform_video(const fs::path& input, const fs::path& output, const StreamOptions& options) {
  const VideoInfo info = probe_video(input);
  const std::string kPipe = "pipe:";
  RemoveOnExit staged{info.has_audio ? options.staged_audio : fs::path()};
  if (info.has_audio) {
    process::Command stage;
    stage.argv = {"ffmpeg", "-nostdin",     "-y",   "-v",    "error",
                  "-i",     input.string(), "-map", "0:a:0", "-vn",
                  "-c:a",   "aac",          "-f",   "ipod",  options.staged_audio.string()};
    stage.output = process::Output::Combined;
    stage.memory_limit = limits::program_memory(0, 0);
    const process::Result result = process::run(stage);
    if (!result.ok())
      throw std::runtime_error("the audio track cannot be read: " +
                               trimmed(result.output.empty() ? result.error : result.output));
  }

  ErrorTail decoder_errors;
  process::Command decode;
  // Every decoded frame once, as it comes: a constant-rate conversion here
  // repeats a frame wherever the source's timestamps jitter or leave a gap,
  // and the output then holds more frames than the source (and runs longer).
  decode.argv = {"ffmpeg", "-nostdin",  "-v",          "error", "-i",       input.string(), "-map", "0:v:0", "-an",
                 "-sn",    "-dn",       "-fps_mode",   "passthrough",       "-f",           "rawvideo",      "-pix_fmt",
                 "rgb24",  kPipe};
  decode.output = process::Output::Lines;
  decode.on_line = decoder_errors.sink();
  decode.stream_stdout = true;

  const std::string size = std::to_string(info.width) + "x" + std::to_string(info.height);
  // This run's own: a second run of the same task encodes into another.
  const fs::path partial = unique_part_path(output);
  ErrorTail encoder_errors;
  process::Command encode;
  encode.argv = {"ffmpeg", "-nostdin", "-y", "-v",         "error",         "-f", "rawvideo", "-pix_fmt",
                 "rgb24",  "-s",       size, "-framerate", info.frame_rate, "-i", kPipe};
  if (info.has_audio) append(encode.argv, {"-i", options.staged_audio.string()});
  append(encode.argv, {"-map", "0:v:0"});
  if (info.has_audio) append(encode.argv, {"-map", "1:a:0", "-c:a", "aac"});
  // 4:2:0 needs even sides: an odd frame gets one more row or column.
  if (info.width % 2 || info.height % 2) append(encode.argv, {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2"});
  append(encode.argv, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-r", info.frame_rate});
  if (options.container == "mp4" || options.container == "mov") append(encode.argv, {"-movflags", "+faststart"});
  append(encode.argv, {"-f", options.container, partial.string()});
  encode.output = process::Output::Lines;
  encode.on_line = encoder_errors.sink();
  encode.stream_stdin = true;
  RemoveOnExit partial_guard{partial};

  // Both stream frame by frame: their needs do not grow with the file.
  decode.memory_limit = limits::program_memory(0, 0);
  encode.memory_limit = decode.memory_limit;
  process::Child decoder = process::Child::spawn(decode);
  process::Child encoder = process::Child::spawn(encode);

  if (options.on_start) options.on_start(info);
  const std::int64_t total = info.frames.value_or(0);
  cv::Mat frame(info.height, info.width, CV_8UC3);
  const std::size_t frame_bytes = frame.total() * frame.elemSize();
  std::int64_t done = 0;
  std::int64_t taken = 0;
  bool encoder_gone = false;
  auto last_report = std::chrono::steady_clock::now();
  const auto report = [&](std::int64_t written) {
    const auto now = std::chrono::steady_clock::now();
    if (options.on_progress && now - last_report >= 1s) {
      options.on_progress(written, std::max(total, written));
      last_report = now;
    }
  };
  const auto check_size = [frame_bytes](const cv::Mat& finished) {
    if (!finished.isContinuous() || finished.total() * finished.elemSize() != frame_bytes)
      throw std::logic_error("a finished frame is not of the video's size");
  };
  if (options.take_frame) {
    // Frames finished later than they are taken: a feed thread writes them,
    // up to about 64 MiB of them waiting, while this one reads on.
    constexpr std::size_t kFeedBytes = std::size_t{64} << 20;
    EncoderFeed feed(encoder, frame_bytes, std::clamp<std::size_t>(kFeedBytes / frame_bytes, 2, 16));
    const StreamOptions::Emit emit = [&](const cv::Mat& finished) {
      check_size(finished);
      if (!feed.push(finished)) encoder_gone = true;
    };
    while (!encoder_gone) {
      cv::Mat taken_frame(info.height, info.width, CV_8UC3);
      // A cut-off last frame ends the stream too; the decoder status tells why.
      if (decoder.read_output(taken_frame.data, frame_bytes) < frame_bytes) break;
      ++taken;
      options.take_frame(std::move(taken_frame), emit);
      report(feed.written());
    }
    if (options.end_frames && !encoder_gone) options.end_frames(emit);
    feed.drain();
    feed.stop();
    encoder_gone = encoder_gone || feed.gone();
    done = feed.written();
  } else {
    while (!encoder_gone) {
      if (decoder.read_output(frame.data, frame_bytes) < frame_bytes) break;
      ++taken;
      if (options.on_frame) options.on_frame(frame);
      if (!encoder.write_input(frame.data, frame_bytes)) {
        encoder_gone = true;
        break;
      }
      ++done;
      report(done);
    }
  }
  if (!encoder_gone && done != taken) throw std::logic_error("frames were taken but never finished");
  encoder.close_input();
  const process::Result encoded = encoder.wait();
  if (encoder_gone || !encoded.ok()) {
    decoder.kill();
    throw std::runtime_error("the video cannot be written: " + reason(encoded, encoder_errors));
  }
  const process::Result decoded = decoder.wait();
  if (!decoded.ok()) throw std::runtime_error("the video cannot be decoded: " + reason(decoded, decoder_errors));
  if (done == 0) throw std::runtime_error("the video holds no frames that can be decoded");
  if (options.on_progress) options.on_progress(done, std::max(total, done));
  fs::rename(partial, output);
  partial_guard.path.clear();
  return done;
}

}  // namespace bexlo::tools::blur
