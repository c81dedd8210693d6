/*
 * Turns a broadcast address into a sequence of PCM pieces by running two outside programs: a
 * resolver that finds the playable address and FFmpeg, which decodes it into a pipe. next_chunk()
 * drives everything: it resolves on the blocking pool, starts a decoder, reads the pipe on the
 * event loop, and tears the decoder down when the address is too old or audio stops. stop() only
 * sets a flag, kills the decoder and cancels the wait; next_chunk() notices the flag and does the
 * cleanup. A null decoder_ means that the next pass must resolve and start again.
 */
#include "live/audio_capture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

extern char** environ;

namespace bexlo::live {

namespace {

// Steady clock, so a change of the system time cannot disturb ages. Only differences between two
// readings mean anything.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds as the service's messages have always shown them: "5.0", "0.25".
std::string seconds_text(double value) {
  if (value == static_cast<double>(static_cast<long long>(value))) return fmt::format("{:.1f}", value);
  return fmt::format("{}", value);
}

// The path of an address, without scheme, host, query and fragment.
std::string address_path(std::string_view address) {
  const auto scheme_end = address.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? address : address.substr(scheme_end + 3);
  const auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "";
  rest = rest.substr(path_start);
  return std::string(rest.substr(0, rest.find_first_of("?#")));
}

// Looks at the path alone: "/live.MP3?k=1" matches, "/play?f=a.mp3" does not and goes to the
// resolver.
bool direct_media(std::string_view address) {
  const std::string path = text::ascii_lower(address_path(address));
  for (const char* ending : {".m3u8", ".mp3", ".wav", ".aac", ".ogg"}) {
    if (path.ends_with(ending)) return true;
  }
  return false;
}

// Settings hold fractional seconds while the timers need whole clock ticks; the cast drops what is
// finer than a tick.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

}  // namespace

std::string pick_stream_url(const std::string& resolver_json) {
  Json info;
  try {
    info = Json::parse(resolver_json);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("yt-dlp gave an unreadable answer: ") + e.what());
  }
  // A top-level "url" wins. An answer that is not an object falls through to the final throw.
  if (info.is_object()) {
    if (auto url = info.find("url"); url != info.end() && url->is_string() && !url->get<std::string>().empty())
      return *url;
    std::string chosen;
    if (auto formats = info.find("formats"); formats != info.end() && formats->is_array()) {
      for (const auto& format : *formats) {
        if (!format.is_object()) continue;
        const auto codec = format.find("acodec");
        // A format without "acodec" still counts as having audio. Later entries overwrite earlier
        // ones, so of "none", "opus" and one without the field, the third is taken.
        if (codec != format.end() && codec->is_string() && *codec == "none") continue;
        const auto url = format.find("url");
        if (url != format.end() && url->is_string()) chosen = *url;
      }
    }
    if (!chosen.empty()) return chosen;
  }
  throw std::runtime_error("Ses formatı bulunamadı (yt-dlp)");
}

std::string resolver_error_line(const std::string& output) {
  // With --dump-single-json a failed run also prints "null" (its empty
  // answer) and may warn first: only the error line tells the user anything.
  std::string error;
  std::string last;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line(text::trim(std::string_view(output).substr(start, end - start)));
    // Steps over the newline. After an unterminated last line this lies beyond the size, which
    // ends the loop.
    start = end + 1;
    if (line.empty() || line == "null" || line.front() == '{') continue;
    // "WARNING: a", "ERROR: b", "null" gives "ERROR: b"; without the middle line it gives
    // "WARNING: a".
    if (line.starts_with("ERROR:")) error = line;
    last = line;
  }
  std::string said = error.empty() ? last : error;
  if (said.size() > 500) said = said.substr(0, 500);
  return said;
}

ResolvedStream resolve_stream_url(const std::string& address, const Settings& settings) {
  // Without "://" this takes the whole address; the next check rejects that case by itself.
  const std::string scheme = text::ascii_lower(address.substr(0, address.find("://")));
  if (address.find("://") == std::string::npos || (scheme != "http" && scheme != "https"))
    throw std::runtime_error(kInvalidStreamAddress);
  if (direct_media(address)) return {address, monotonic_seconds()};

  process::Command command;
  command.argv = {settings.resolver_program,
                  "--quiet",
                  "--no-warnings",
                  "--format",
                  "bestaudio/best",
                  "--no-playlist",
                  "--socket-timeout",
                  "15",
                  "--retries",
                  "2",
                  "--dump-single-json",
                  "--skip-download",
                  "--",
                  address};
  // Combined output lets resolver_error_line() see the error text, and is why the JSON line has to
  // be picked out below.
  command.output = process::Output::Combined;
  command.time_limit = std::chrono::milliseconds(static_cast<long long>(settings.resolver_timeout_sec * 1000));
  const process::Result result = process::run(command);
  if (!result.started) throw std::runtime_error("yt-dlp could not be started: " + result.error);
  if (result.timed_out)
    throw std::runtime_error("yt-dlp did not answer within " + seconds_text(settings.resolver_timeout_sec) + " s");
  if (!result.ok()) {
    const std::string said = resolver_error_line(result.output);
    throw std::runtime_error(said.empty() ? "yt-dlp failed: " + result.error : said);
  }
  // The answer is one JSON line; anything the program printed besides it is skipped.
  std::string json;
  for (std::size_t start = 0; start < result.output.size();) {
    std::size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    // The last line starting with a brace wins. If there is none, json stays empty and
    // pick_stream_url() throws.
    if (result.output[start] == '{') json = result.output.substr(start, end - start);
    start = end + 1;
  }
  // The age counts from the answer, not from the start of the resolver run.
  return {pick_stream_url(json), monotonic_seconds()};
}

// Options before -i apply to the input, those after it to the output. -re paces reading at the
// stream's own speed. At 16000 Hz, mono 16-bit output is 32000 bytes a second, so kChunkBytes
// (3200) lasts 100 ms; another rate changes that duration.
std::vector<std::string> decoder_command(const std::string& ffmpeg, const std::string& url, int sample_rate) {
  return {ffmpeg, "-loglevel", "error", "-reconnect", "1",   "-reconnect_delay_max",      "5",  "-re",   "-i",
          url,    "-vn",       "-ac",   "1",          "-ar", std::to_string(sample_rate), "-f", "s16le", "pipe:1"};
}

// --- the decoder ---------------------------------------------------------

struct LiveAudioStream::Decoder {
  // Also the process group's number, since spawn_decoder() makes the child lead its own group.
  pid_t pid = -1;
  asio::posix::stream_descriptor output;
  double started_at = 0.0;
  // Once set, the pid is neither signalled nor waited for here: after collection the system may
  // give the number to another process.
  bool ended = false;

  explicit Decoder(asio::io_context& loop) : output(loop) {}

  void kill() {
    if (pid > 0 && !ended) ::kill(-pid, SIGKILL);
  }
  bool reap() {
    if (pid <= 0 || ended) return true;
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // waitpid() gives 0 while the child still runs. ECHILD means there is no such child left to
    // collect, which counts as ended too.
    if (got == pid || (got < 0 && errno == ECHILD)) ended = true;
    return ended;
  }
};

namespace {

// FFmpeg with standard output on a pipe we read and standard error into the
// log, in its own process group so a kill reaches what it started.
std::pair<pid_t, int> spawn_decoder(const std::vector<std::string>& argv, int log_fd) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children; a stray copy of the write end would hold
  // back the end of output. The dup2 copies in the child do stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child, which Decoder::kill() relies on when it
  // signals -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is reset: the decoder then dies when
  // it writes to a pipe nobody reads.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // The pointers borrow argv's strings, which must stay unchanged until the spawn returns.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno.
  const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  // The parent's write end must be closed as well, or reads would never see the end of output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (failed != 0) {
    ::close(pipe_fds[0]);
    throw std::system_error(failed, std::generic_category(), "cannot start " + argv[0]);
  }
  // The caller now owns both: the child to collect and the read end to close.
  return {pid, pipe_fds[0]};
}

}  // namespace

LiveAudioStream::LiveAudioStream(EventLoop& loop, std::string address, const Settings& settings)
    : loop_(loop),
      address_(std::move(address)),
      settings_(settings),
      log_path_(settings.logs_dir() / "ffmpeg.log"),
      wake_(loop.loop()) {}

// A destructor cannot co_await, so this blocks until the killed child is collected, unlike
// end_decoder(), which polls.
LiveAudioStream::~LiveAudioStream() {
  if (decoder_ && !decoder_->ended && decoder_->pid > 0) {
    decoder_->kill();
    ::waitpid(decoder_->pid, nullptr, 0);
  }
}

// The kill closes the pipe's write end, which finishes a pending read. decoder_ itself is left for
// next_chunk() to release, as that coroutine may be using it.
void LiveAudioStream::stop() {
  stopped_ = true;
  if (decoder_) decoder_->kill();
  wake_.cancel();
}

Task<void> LiveAudioStream::wait_reconnect() {
  // Cancelling affects only a wait already pending; a stop that came earlier would otherwise sit
  // out the whole delay.
  if (stopped_) co_return;
  wake_.expires_after(seconds(settings_.stream_reconnect_backoff_sec));
  boost::system::error_code ignored;
  // A cancelled wait reports an error code, which is dropped here instead of being thrown into
  // next_chunk().
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

Task<bool> LiveAudioStream::start_decoder() {
  auto log = logger("audio_capture");
  log->info("ffmpeg başlatılıyor (ses yakalama)...");
  decoder_log_.close();
  try {
    decoder_log_ = open_bounded_process_log(log_path_);
    auto [pid, output] = spawn_decoder(decoder_command(settings_.ffmpeg_program, resolved_->url, settings_.sample_rate),
                                       decoder_log_.fd());
    decoder_ = std::make_shared<Decoder>(loop_.loop());
    decoder_->pid = pid;
    // The descriptor takes over the pipe's read end and closes it.
    decoder_->output.assign(output);
    decoder_->started_at = monotonic_seconds();
  } catch (const std::exception& e) {
    decoder_log_.close();
    last_error_ = std::string("ffmpeg başlatılamadı: ") + e.what();
    log->error("{}", last_error_);
    co_return false;
  }
  co_return true;
}

Task<void> LiveAudioStream::end_decoder() {
  if (!decoder_) co_return;
  auto log = logger("audio_capture");
  decoder_->kill();
  const auto deadline = std::chrono::steady_clock::now() + seconds(settings_.decoder_stop_wait_sec);
  asio::steady_timer pause(loop_.loop());
  // Polls every 20 ms so that other coroutines on the loop keep running while the child goes away.
  while (!decoder_->reap() && std::chrono::steady_clock::now() < deadline) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!decoder_->reap()) {
    log->warn("ffmpeg 5s içinde sonlanmadı, yine de devam ediliyor.");
    // Reaped in the background so it leaves no zombie once it does end.
    std::thread([pid = decoder_->pid] { ::waitpid(pid, nullptr, 0); }).detach();
    // The thread now owns the wait, so the destructor must not signal or wait for this pid.
    decoder_->ended = true;
  }
  boost::system::error_code ignored;
  decoder_->output.close(ignored);
  decoder_log_.close();
  log->info("ffmpeg süreci sonlandı ({:.1f}s çalıştı).", monotonic_seconds() - decoder_->started_at);
  decoder_.reset();
}

// Each pass first checks for a stop, then makes sure a decoder runs, then reads one piece.
// Problems are stored in last_error_ and lead to another pass, so the caller simply waits longer.
Task<std::optional<std::string>> LiveAudioStream::next_chunk() {
  auto log = logger("audio_capture");
  for (;;) {
    if (stopped_) {
      co_await end_decoder();
      co_return std::nullopt;
    }
    if (!decoder_) {
      // Cleared before the wait, so the following pass goes on to resolve. That pass also sees a
      // stop that cut the wait short.
      if (reconnect_pending_) {
        reconnect_pending_ = false;
        log->info("{}s sonra yeniden bağlanılacak...", seconds_text(settings_.stream_reconnect_backoff_sec));
        co_await wait_reconnect();
        continue;
      }
      bool resolved = false;
      try {
        resolved_ = co_await loop_.offload([&] { return resolve_stream_url(address_, settings_); });
        resolved = true;
      } catch (const std::exception& e) {
        last_error_ = std::string("Yayın adresi çözülemedi: ") + e.what();
        log->error("Yayın URL'si çözülemedi, {}s sonra tekrar denenecek: {}",
                   seconds_text(settings_.stream_reconnect_backoff_sec), e.what());
      }
      // The wait stands outside the handler because co_await is not allowed inside a catch block.
      if (!resolved) {
        co_await wait_reconnect();
        continue;
      }
      // A stop during the resolution found no decoder to kill, so none may be started now.
      if (stopped_) continue;
      if (!co_await start_decoder()) {
        co_await wait_reconnect();
        continue;
      }
    }

    // Checked between pieces. With a limit of 3600 s, an address resolved at 100 is dropped at the
    // first check after 3700.
    if (monotonic_seconds() - resolved_->resolved_at > settings_.stream_url_refresh_sec) {
      log->info("URL yenileme zamanı geldi, ffmpeg yeniden başlatılacak.");
      co_await end_decoder();
      reconnect_pending_ = true;
      continue;
    }

    // One piece, or what came before the output ended or the time ran out.
    std::string piece(kChunkBytes, '\0');
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer limit(loop_.loop());
    // One limit for the whole piece, not for each arrival of data: a trickle that fails to fill it
    // in time also counts as a stall.
    limit.expires_after(seconds(settings_.stream_read_timeout_sec));
    // The handler shares ownership of the flag and the decoder, since it may run after this pass
    // has let go of them.
    limit.async_wait([timed_out, decoder = decoder_](const boost::system::error_code& ec) {
      if (ec) return;
      *timed_out = true;
      boost::system::error_code ignored;
      decoder->output.cancel(ignored);
    });
    boost::system::error_code read_error;
    // Completes when the buffer is full or on an error; got then tells how many bytes came before
    // it.
    const std::size_t got = co_await asio::async_read(decoder_->output, asio::buffer(piece),
                                                      asio::redirect_error(asio::use_awaitable, read_error));
    limit.cancel();
    piece.resize(got);

    // Comes before the error cases, so that a read ended by stop() is not reported as a lost
    // source.
    if (stopped_) continue;
    if (got == kChunkBytes) {
      last_error_.clear();
      co_return piece;
    }
    if (*timed_out) {
      last_error_ = "15 saniyedir ses alınamadı; bağlantı yeniden kuruluyor.";
      log->warn("15s boyunca ses verisi gelmedi, yeniden bağlanılacak.");
      co_await end_decoder();
      reconnect_pending_ = true;
      continue;
    }
    last_error_ = "Ses kaynağı kapandı; yeniden bağlanılıyor.";
    log->warn("ffmpeg stdout kapandı (yayın bitti/koptu).");
    co_await end_decoder();
    reconnect_pending_ = true;
    // The remainder is delivered first; the pending flag makes the next call do the reconnect
    // wait. With nothing left, the loop goes straight to that wait.
    if (!piece.empty()) co_return piece;
  }
}

}  // namespace bexlo::live
