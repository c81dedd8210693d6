/*
 * Keeps a whisper-server child process running and has it transcribe audio over HTTP.
 * WhisperServerProcess fetches a missing model, spawns the child, polls it until it answers and
 * can restart it. WhisperServerClient posts WAV bytes as a multipart form and turns the JSON
 * answer into segments; when a request fails other than by a time-out, it runs the recover
 * callback it was given and repeats the request once. lock_ guards the child, its exit result and
 * the log path, while restart_lock_, taken before it, lets one caller at a time restart. start()
 * must have succeeded once before ensure_ready() can bring the server back.
 */
#include "live/whisper_server.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/download.h"
#include "core/hub.h"
#include "speech/whisper.h"
#include "core/json.h"
#include "core/model_table.h"
#include "core/text.h"
#include "net/client.h"
#include "net/multipart_body.h"

namespace bexlo::live {

namespace {

using namespace std::chrono_literals;

// Lowest byte first, as WAV wants it: 16 in 4 bytes gives 10 00 00 00 in hex. At most 4 bytes,
// since shifting a 32-bit value by 32 or more is undefined.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The caller must make sure that at + bytes lies within the input. Bytes go through unsigned char
// because a negative char would spread its sign over the higher bits. 44 AC 00 00 in hex reads as
// 44100.
std::uint32_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  return value;
}

double number_or(const Json& object, const char* name, double fallback) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

std::string describe_end(const process::Result& ended) {
  // Looked at first: a process killed by a signal has no exit code of its own.
  if (ended.signal != 0) return "signal " + std::to_string(ended.signal);
  return std::to_string(ended.exit_code);
}

}  // namespace

std::string TranscriptionResult::text() const {
  std::string joined;
  // Joined without a separator, so spaces between segments are those the segments bring along: "
  // one" and " two" give "one two".
  for (const auto& segment : segments) joined += segment.text;
  return std::string(text::trim(joined));
}

// Expects mono 16-bit little-endian samples and puts a 44-byte header before them. One second at
// 16000 Hz is 32000 bytes, so the data size is 32000, the RIFF size 32036 and the whole file 32044
// bytes. The size fields have 32 bits, so the samples plus 36 must fit in them.
std::string pcm16_to_wav_bytes(std::string_view pcm, int sample_rate) {
  const auto data_size = static_cast<std::uint32_t>(pcm.size());
  std::string wav;
  wav.reserve(44 + pcm.size());
  wav += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples.
  put_le(wav, 36 + data_size, 4);
  wav += "WAVE";
  wav += "fmt ";
  put_le(wav, 16, 4);
  put_le(wav, 1, 2);  // PCM
  put_le(wav, 1, 2);  // mono
  put_le(wav, static_cast<std::uint32_t>(sample_rate), 4);
  put_le(wav, static_cast<std::uint32_t>(sample_rate) * 2, 4);  // bytes per second
  put_le(wav, 2, 2);                                            // block align
  put_le(wav, 16, 2);                                           // bits per sample
  wav += "data";
  put_le(wav, data_size, 4);
  wav.append(pcm);
  return wav;
}

// Walks the chunks instead of assuming a 44-byte header, since others may stand before the
// samples. Gives 0.0 for input that is not WAV, is cut short before the samples or lacks a usable
// format.
double wav_seconds(std::string_view wav) {
  if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return 0.0;
  std::uint32_t rate = 0, block = 0;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    const std::string_view id = wav.substr(at, 4);
    const std::uint32_t size = get_le(wav, at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > wav.size()) return 0.0;
      rate = get_le(wav, body + 4, 4);
      block = get_le(wav, body + 12, 2);
    } else if (id == "data") {
      // The format must come before the samples; this also keeps a zero out of the two divisions
      // below.
      if (rate == 0 || block == 0) return 0.0;
      // A streamed header may claim more than was written: count what is there.
      const std::size_t present = std::min<std::size_t>(size, wav.size() - body);
      // The whole-number division drops an incomplete last frame: 32001 bytes in blocks of 2 are
      // 16000 frames, at 16000 Hz 1.0 seconds. The loop condition keeps body within the input, so
      // the subtraction above cannot wrap.
      return static_cast<double>(present / block) / rate;
    }
    // Chunks start at even offsets: one of 5 bytes is followed by a padding byte that its size
    // does not count.
    at = body + size + (size & 1);
  }
  return 0.0;
}

// Errors leave here as runtime_error, not ClientError, and after the exchange has succeeded, so an
// unusable answer does not make transcribe() restart the server.
TranscriptionResult parse_inference_answer(std::string_view body, double audio_seconds) {
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("whisper-server answered with unreadable JSON: ") + e.what());
  }
  if (!answer.is_object()) throw std::runtime_error("whisper-server answered with JSON that is not an object");
  TranscriptionResult result;
  result.audio_seconds = audio_seconds;
  const auto segments = answer.find("segments");
  // A segment list that is not empty decides the result, and "text" is then ignored; a missing or
  // empty list falls back to it.
  if (segments != answer.end() && segments->is_array() && !segments->empty()) {
    for (const auto& item : *segments) {
      if (!item.is_object()) continue;
      Segment segment;
      segment.start = std::max(0.0, number_or(item, "start", 0.0));
      double end = number_or(item, "end", audio_seconds);
      // Some servers give 0/0 bounds in this mode; a zero-length segment
      // would stall the pipeline, so it spans the window.
      if (end <= segment.start) end = audio_seconds;
      // Cuts an end past the audio: start 4.0 and end 6.2 in a 5-second window give 4.0 to 5.0.
      // Bounds of 0 and 0 have become 0.0 to 5.0 by now.
      segment.end = std::min(std::max(end, segment.start), audio_seconds);
      if (const auto text = item.find("text"); text != item.end() && text->is_string()) segment.text = *text;
      // Zero is the most confident value of both scores, so a server that leaves them out does not
      // mark its text as doubtful.
      segment.no_speech_prob = number_or(item, "no_speech_prob", 0.0);
      segment.avg_logprob = number_or(item, "avg_logprob", 0.0);
      result.segments.push_back(std::move(segment));
    }
    return result;
  }
  std::string text;
  if (const auto it = answer.find("text"); it != answer.end() && it->is_string())
    text = text::trim(it->get<std::string>());
  // Without segments there are no times to go by, so the text spans the whole window; blank text
  // gives no segment, which means nothing was said.
  if (!text.empty()) result.segments.push_back(Segment{text, 0.0, audio_seconds});
  return result;
}

// --- the process ---------------------------------------------------------

WhisperServerProcess::WhisperServerProcess(Settings settings) : settings_(std::move(settings)) {}

// The child must not outlive the object that can stop it.
WhisperServerProcess::~WhisperServerProcess() { stop(); }

// Host and port come from the same settings that answers() polls. Each item is one argument, so a
// path with spaces needs no quoting.
std::vector<std::string> WhisperServerProcess::arguments() const {
  const auto& s = settings_;
  return {s.whisper_server_exe.string(),
          "--host",
          s.whisper_server_host,
          "--port",
          std::to_string(s.whisper_server_port),
          "-m",
          s.whisper_model.string(),
          "-l",
          s.language,
          "-t",
          std::to_string(whisper_thread_count()),
          "-bo",
          "1",
          "-bs",
          "1",
          "-mt",
          "48",
          "-nf",
          "-ac",
          "480",
          "-fa",
          "-sns",
          "--vad",
          "-vm",
          s.whisper_vad_model.string(),
          "-vt",
          "0.35",
          "-vspd",
          "100",
          "-vsd",
          "200",
          "-vp",
          "100"};
}

std::string WhisperServerProcess::address() const {
  return "http://" + settings_.whisper_server_host + ":" + std::to_string(settings_.whisper_server_port);
}

// Holds lock_ throughout, a model download included, so stop(), pid() and is_running() wait that
// long. The server need not answer yet on return; wait_until_ready() is there for that.
void WhisperServerProcess::start(const std::filesystem::path& log_path) {
  std::lock_guard hold(lock_);
  start_locked(log_path);
}

// The caller holds lock_. An earlier child must have been stopped first, as ensure_ready() does,
// because child_ is replaced here.
void WhisperServerProcess::start_locked(const std::filesystem::path& log_path) {
  auto log = logger("whisper_server_manager");
  const auto& s = settings_;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(s.whisper_server_exe, ec)) {
    throw std::runtime_error("Whisper çalışma ortamı eksik: " + s.whisper_server_exe.string() +
                             ". Bexlo çalışma ortamını yeniden oluşturun.");
  }
  // Only the speech model is fetched when absent; a missing server program or voice detection
  // model is an error.
  if (!std::filesystem::exists(s.whisper_model, ec)) {
    const std::string name = s.whisper_model.filename().string();
    log->info("Model bulunamadı, indiriliyor ({}): {}", name, s.whisper_model.string());
    std::filesystem::create_directories(s.whisper_model.parent_path());
    // Checked before it gets the model's name: a web page or a cut file
    // would otherwise sit there and fail every later start.
    download::Options options;
    options.check_content = speech::check_model_file;
    // The repository is fixed by the model table while the file name comes from the settings, so a
    // renamed model can be downloaded only if the repository has a file of that name.
    const std::string repo = models::repo(models::get("live-whisper-large-v3-turbo"));
    download::fetch_file(hub::file_url(repo, name), s.whisper_model, options);
    log->info("Model başarıyla indirildi.");
  }
  if (!std::filesystem::exists(s.whisper_vad_model, ec)) {
    throw std::runtime_error("Konuşma algılama modeli eksik: " + s.whisper_vad_model.string() +
                             ". Bexlo sistem dosyalarını yeniden çıkarın.");
  }

  // The bounded log is rotated here; the child appends to the same file.
  log_ = open_bounded_process_log(log_path);
  process::Command command;
  command.argv = arguments();
  command.output = process::Output::LogFile;
  command.log_file = log_path;
  // Its own libraries and processor back ends, never others of the machine.
  const std::string folder = std::filesystem::absolute(s.whisper_server_exe).parent_path().string();
  // An absolute path, as a relative one would be resolved against the child's working directory.
  command.env["LD_LIBRARY_PATH"] = folder;
  command.env["GGML_BACKEND_PATH"] = folder;
  child_ = process::Child::spawn(command);
  started_ = true;
  // An exit result left from the previous child would make is_running() deny the new one. These
  // fields change only after spawn() has returned, so a failed spawn leaves them as they were.
  ended_.reset();
  log_path_ = log_path;
}

bool WhisperServerProcess::is_running() {
  std::lock_guard hold(lock_);
  return started_ && !ended_ && child_.pid() >= 0 && running_locked();
}

// The caller holds lock_. The first call that finds the child ended also collects its exit result,
// which ensure_ready() later names in its warning.
bool WhisperServerProcess::running_locked() {
  if (child_.pid() < 0) return false;
  if (child_.running()) return true;
  if (!ended_) ended_ = child_.wait();
  return false;
}

int WhisperServerProcess::pid() {
  std::lock_guard hold(lock_);
  return running_locked() ? child_.pid() : -1;
}

void WhisperServerProcess::stop() {
  std::lock_guard hold(lock_);
  stop_locked();
}

// The caller holds lock_. A child that has already ended keeps its recorded result. started_ and
// log_path_ stay set, so ensure_ready() can start the server again after a stop.
void WhisperServerProcess::stop_locked() {
  if (child_.pid() >= 0 && running_locked()) ended_ = child_.stop(5s);
  child_ = process::Child();
  log_.close();
}

void WhisperServerProcess::wait_until_ready(double timeout_sec) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_sec));
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // Held for the check alone, so stop() and pid() are not kept waiting by the request or the
      // sleep below. A child that has died ends the wait at once instead of using up the time-out.
      std::lock_guard hold(lock_);
      if (!running_locked()) {
        throw std::runtime_error("whisper-server süreci beklenmedik şekilde sonlandı, log dosyasını kontrol edin.");
      }
    }
    if (answers()) {
      logger("whisper_server_manager")->info("whisper-server hazır ({}).", address());
      return;
    }
    const Clock::duration left = deadline - Clock::now();
    // Sleeps no longer than what is left: with 0.3 seconds to go it wakes after 0.3, not after 1.
    if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min<Clock::duration>(1s, left));
  }
  throw std::runtime_error("whisper-server zamanında hazır olmadı.");
}

bool WhisperServerProcess::answers() const {
  try {
    net::ClientRequest request;
    request.host = settings_.whisper_server_host;
    request.port = static_cast<std::uint16_t>(settings_.whisper_server_port);
    request.target = "/";
    request.timeout = 2s;
    // Any status below 500 will do, a 404 included: the question is whether the server takes
    // requests, not what it has at this path.
    return net::http_request(request).status < 500;
  } catch (const net::ClientError&) {
    return false;
  }
}

void WhisperServerProcess::ensure_ready() {
  // Callers that failed together queue here. The first one restarts the server; the next finds it
  // answering and returns without a second restart.
  std::lock_guard restarting(restart_lock_);
  // A server that was just killed closes its port a moment before it can
  // be reaped: a caller that saw the refused connection first waits for that
  // end (at most a second) instead of repeating its request into it.
  for (int wait = 0;; ++wait) {
    {
      std::lock_guard hold(lock_);
      if (!started_ || !running_locked()) break;
    }
    // A server that answers needs no restart. After 50 pauses of 20 ms, one that still runs is
    // left alone too, even if silent: only an ended process is replaced.
    if (wait == 50 || answers()) return;
    std::this_thread::sleep_for(20ms);
  }
  std::filesystem::path log_path;
  {
    std::lock_guard hold(lock_);
    if (!log_path_) throw std::runtime_error("whisper-server log path is not initialized");
    log_path = *log_path_;
    // Read before start_locked() clears it; "unknown" when no exit was recorded.
    const std::string exit = ended_ ? describe_end(*ended_) : "unknown";
    logger("whisper_server_manager")
        ->warn("whisper-server stopped unexpectedly (exit={}); restarting {}...", exit,
               settings_.whisper_model.filename().string());
    // Stop and start share one hold of lock_, so no other thread sees the state between them.
    stop_locked();
    start_locked(log_path);
  }
  // Called without lock_, which it takes itself, but still under restart_lock_, so waiting callers
  // go on only when the server is ready or has failed.
  wait_until_ready(settings_.recogniser_ready_timeout_sec);
}

// --- the client ----------------------------------------------------------

WhisperServerClient::WhisperServerClient(EventLoop& loop, std::string host, int port, std::string language,
                                         double timeout_sec, std::function<void()> recover)
    : loop_(loop),
      host_(std::move(host)),
      port_(port),
      language_(std::move(language)),
      timeout_sec_(timeout_sec),
      recover_(std::move(recover)) {}

Task<TranscriptionResult> WhisperServerClient::transcribe(std::string wav, std::optional<std::string> prompt) {
  if (closed_) throw std::runtime_error("the recogniser client is closed");
  // Measured before the bytes are moved into the form below. The length later bounds the segment
  // times.
  const double seconds = wav_seconds(wav);
  net::MultipartBody form;
  form.file("file", "audio.wav", "audio/wav", std::move(wav));
  form.field("language", language_).field("response_format", "json").field("no_timestamps", "true");
  if (prompt) form.field("prompt", *prompt);

  net::ClientRequest request;
  request.method = net::http::verb::post;
  request.host = host_;
  request.port = static_cast<std::uint16_t>(port_);
  request.target = "/inference";
  request.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_sec_ * 1000));
  // Captures by reference: request and form live in the coroutine's frame, which lasts while the
  // offloaded call runs. Neither is used up, so the same call can be made again after a recovery.
  auto send = [&] { return net::http_request(request, form); };

  std::optional<net::ClientResponse> response;
  std::optional<net::ClientError> failure;
  try {
    response = co_await loop_.offload(send);
  } catch (const net::ClientError& e) {
    // A time-out is the server being busy, not gone: not repeated.
    if (e.timed_out() || !recover_) throw;
    // Kept for later because co_await is not allowed inside a catch block; the recovery therefore
    // follows after it.
    failure = e;
  }
  if (!response) {
    logger("whisper_server_manager")->warn("whisper-server request failed ({}); recovering", failure->what());
    // Offloaded because a restart may block for long, and the event loop must go on serving
    // meanwhile. If it throws, the transcription fails with that error.
    co_await loop_.offload(recover_);
    // The one repeat: a second failure goes to the caller.
    response = co_await loop_.offload(send);
  }
  // A server that answers with an error status is alive, so there is no recovery; the body is cut
  // to 300 bytes to keep the message short.
  if (response->status >= 400) {
    throw std::runtime_error("whisper-server answered HTTP " + std::to_string(response->status) + ": " +
                             response->body.substr(0, 300));
  }
  co_return parse_inference_answer(response->body, seconds);
}

}  // namespace bexlo::live
