#pragma once
// The live transcription service's configuration: one record filled at
// start-up from the service root, the environment and the command line, then
// shared read-only by every part of the service.
#include <cstdint>
#include <filesystem>
#include <string>

namespace bexlo::live {

struct Settings {
  // The folder that holds the service (the tool folder in the container; a
  // folder of the user's data folder in the native runtime): logs,
  // transcripts, users and the models live under it.
  std::filesystem::path service_root;

  std::string startup_stream;  // stream to start at launch; from the command line

  // The resident recogniser (our whisper-server).
  std::string whisper_server_host = "127.0.0.1";
  int whisper_server_port = 8081;
  std::filesystem::path whisper_server_exe = "/opt/bexlo-whisper/bin/whisper-server";
  std::filesystem::path whisper_model;      // <root>/whisper.cpp/models/<BEXLO_WHISPER_MODEL or kWhisperModelFile>
  std::filesystem::path whisper_vad_model;  // <root>/whisper.cpp/models/kVadModelFile
  std::string language = "tr";

  // The optional cleaner.
  std::string llm_server_host = "127.0.0.1";
  int llm_server_port = 8082;
  std::filesystem::path llm_server_exe;  // <root>/llama.cpp/llama-server.exe
  std::filesystem::path llm_model;       // <root>/models/gemma-4-E2B-it-Q8_0.gguf
  bool llm_enabled = false;              // fixed: no option or variable turns it on

  // The HTTP server. It listens on loopback unless BEXLO_LIVE_WEB_HOST asks
  // for another address (the container sets 0.0.0.0, since its published
  // port is bound to the host's loopback by compose).
  std::string web_host = "127.0.0.1";
  int web_port = 8088;  // replaced by --port
  // BEXLO_LIVE_LOOPBACK_PUBLISHED=1: the address above is reachable from this
  // machine only although it is not loopback (a container's port published
  // on the host's 127.0.0.1). Pages then serve every client as "admin", as
  // they do on loopback; otherwise clients from elsewhere must log in.
  bool loopback_published = false;
  // BEXLO_LIVE_INTERFACE_PORT: the port of the desktop web interface, whose
  // pages (http://127.0.0.1:<port>, http://localhost:<port>) may call the routes.
  int interface_port = 8188;

  // Audio and the streaming pipeline.
  int sample_rate = 16000;
  double initial_audio_sec = 2.5;
  double step_sec = 0.5;
  double inference_window_sec = 8.0;
  double max_buffer_sec = 8.0;
  double max_backlog_sec = 15.0;
  double overlap_sec = 3.0;
  double transcription_timeout_sec = 120.0;
  double stream_reconnect_backoff_sec = 5.0;
  double stream_url_refresh_sec = 3600.0;

  // Waits that have fixed values in production; tests shorten them through
  // the environment (see load_settings) so they run in seconds.
  double stream_read_timeout_sec = 15.0;        // BEXLO_LIVE_READ_TIMEOUT_SEC: a piece must arrive within this
  double decoder_stop_wait_sec = 5.0;           // a killed decoder is waited for this long
  double resolver_timeout_sec = 60.0;           // BEXLO_LIVE_RESOLVER_TIMEOUT_SEC: the stream resolver's time limit
  double recogniser_ready_timeout_sec = 300.0;  // start-up and each restart
  double watchdog_interval_sec = 2.0;

  // Programs found on PATH unless named with a path.
  std::string ffmpeg_program = "ffmpeg";    // BEXLO_LIVE_FFMPEG
  std::string resolver_program = "yt-dlp";  // BEXLO_LIVE_RESOLVER

  std::filesystem::path app_dir() const { return service_root / "app"; }
  std::filesystem::path static_dir() const { return app_dir() / "static"; }
  std::filesystem::path models_dir() const { return service_root / "whisper.cpp" / "models"; }
  std::filesystem::path logs_dir() const { return service_root / "logs"; }
  std::filesystem::path transcripts_dir() const { return service_root / "transcripts"; }
  std::filesystem::path users_file() const { return service_root / "users.json"; }
};

inline constexpr const char* kWhisperModelFile = "ggml-large-v3-turbo-q5_0.bin";
inline constexpr const char* kVadModelFile = "ggml-silero-v5.1.2.bin";
inline constexpr const char* kLlmModelFile = "gemma-4-E2B-it-Q8_0.gguf";

// Every default for a service rooted at `root`; reads only BEXLO_WHISPER_MODEL.
Settings default_settings(const std::filesystem::path& root);

// The settings the service runs with:
//   service root          BEXLO_LIVE_ROOT, else BEXLO_WORKER_CODE (/worker_code)
//   whisper_server_exe    BEXLO_LIVE_WHISPER_SERVER, else the default above
//   whisper_server_port   BEXLO_LIVE_WHISPER_PORT, else 8081
//   web_host              BEXLO_LIVE_WEB_HOST, else 127.0.0.1
//   loopback_published    BEXLO_LIVE_LOOPBACK_PUBLISHED is "1"
// and the test overrides named above. Relative paths stay relative to the
// working folder, as given.
Settings load_settings();

// Whether a listening address reaches this machine only.
bool is_loopback_host(const std::string& host);

// Recogniser threads: BEXLO_STT_THREADS (white space stripped) clamped to
// 1..12 when it is a whole number; otherwise (after the warning when it was
// set but not a number) the logical processors, 4 when unknown, clamped to
// 2..8. `processors` 0 means unknown.
int whisper_thread_count(const char* env_value, unsigned processors);
int whisper_thread_count();  // from the environment and this machine

}  // namespace bexlo::live
