#pragma once
// A broadcast's audio: the broadcast address resolved to a playable stream,
// decoded by FFmpeg at real-time speed into 16 kHz mono 16-bit PCM pieces of
// 100 ms, resolved again every hour and reconnected whenever audio stops,
// until stopped.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "live/event_loop.h"
#include "live/logging.h"
#include "live/settings.h"

namespace bexlo::live {

inline constexpr std::size_t kChunkBytes = 3200;  // 1600 samples of 16 bits: 100 ms at 16 kHz mono

struct ResolvedStream {
  std::string url;           // the playable address
  double resolved_at = 0.0;  // monotonic seconds (steady clock) of the resolution
};

// Message of an address that is not http or https.
inline constexpr const char* kInvalidStreamAddress = "Geçerli bir HTTP/HTTPS yayın adresi girin.";

// BLOCKING (runs the resolver program): call it on the blocking pool.
// Addresses whose path ends in .m3u8, .mp3, .wav, .aac or .ogg (any case)
// are returned as they are; any other http(s) address goes through the
// resolver program (settings.resolver_program, yt-dlp) with the best
// audio-only format, else the best combined one, no playlist expansion, a
// 15-second socket timeout and 2 retries, killed after
// settings.resolver_timeout_sec. Throws std::runtime_error with the message
// the broadcast list shows.
ResolvedStream resolve_stream_url(const std::string& address, const Settings& settings);

// What a failed resolver run said, for the user: its last "ERROR:" line, or
// else its last line that is neither empty, "null" nor JSON; empty when it
// said nothing else. At most 500 bytes.
std::string resolver_error_line(const std::string& output);

// The playable address from the resolver's JSON answer: its "url", else the
// last of its "formats" whose "acodec" is not "none". Throws
// std::runtime_error "Ses formatı bulunamadı (yt-dlp)" when there is none.
std::string pick_stream_url(const std::string& resolver_json);

// The decoder's argument vector for a playable address.
std::vector<std::string> decoder_command(const std::string& ffmpeg, const std::string& url, int sample_rate);

// Lives on the event loop: every member but stop() and last_error() is
// called from coroutines on that loop. The object must outlive any
// next_chunk() call in progress.
class LiveAudioStream {
 public:
  // The decoder log is settings.logs_dir() / "ffmpeg.log", shared by all
  // broadcasts.
  LiveAudioStream(EventLoop& loop, std::string address, const Settings& settings);
  ~LiveAudioStream();  // kills a decoder that still runs
  LiveAudioStream(const LiveAudioStream&) = delete;
  LiveAudioStream& operator=(const LiveAudioStream&) = delete;

  // The sequence of pieces (chunks()): each call yields the next piece,
  // kChunkBytes long, or shorter as the last piece before a decoder ended;
  // nullopt once stopped. Resolution, reconnect waits and read limits happen
  // inside. Never throws for stream problems: they show in last_error().
  Task<std::optional<std::string>> next_chunk();

  // Sets the stopped flag, kills the decoder and wakes a pending wait; the
  // pending next_chunk() then ends with nullopt. Idempotent; from the loop.
  void stop();
  bool stopped() const { return stopped_; }

  // Empty while audio flows; else the last problem, as the broadcast list
  // shows it.
  const std::string& last_error() const { return last_error_; }
  const std::string& address() const { return address_; }

 private:
  struct Decoder;
  Task<void> wait_reconnect();
  Task<bool> start_decoder();  // false when stopped meanwhile or the decoder could not start
  Task<void> end_decoder();

  EventLoop& loop_;
  std::string address_;
  Settings settings_;
  std::filesystem::path log_path_;
  ProcessLog decoder_log_;
  std::shared_ptr<Decoder> decoder_;
  std::optional<ResolvedStream> resolved_;
  bool stopped_ = false;
  bool reconnect_pending_ = false;  // the reconnect wait comes before the next resolution
  std::string last_error_;
  asio::steady_timer wake_;
};

}  // namespace bexlo::live
