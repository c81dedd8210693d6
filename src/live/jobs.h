#pragma once
// Broadcasts running side by side: each BroadcastJob has its own audio
// capture, streaming pipeline, viewers and transcript file; the recogniser
// and the optional cleaner are shared. JobManager starts, lists and stops
// them, all on the service's event loop.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "live/audio_capture.h"
#include "live/event_loop.h"
#include "live/settings.h"
#include "live/streaming_pipeline.h"
#include "live/transcript_store.h"

namespace bexlo::live {

// A broadcast's viewers (WebSocket connections on the live page).
class ConnectionManager {
 public:
  virtual ~ConnectionManager() = default;
  // Sends the viewer message to every viewer in turn, dropping those whose
  // send fails; nothing without viewers.
  virtual Task<void> broadcast(std::string type, std::string text, std::optional<long long> number) = 0;
  virtual std::size_t viewer_count() const = 0;
};

// The viewer message: {"type": ..., "text": ..., "seg_id": ...} (seg_id only
// with a number), non-ASCII as it is.
std::string viewer_message(const std::string& type, const std::string& text, std::optional<long long> number);

// Viewers for a broadcast, made by whoever serves the live pages.
using ConnectionManagerFactory = std::function<std::shared_ptr<ConnectionManager>(const std::string& id)>;

struct BroadcastJob {
  std::string id;
  std::string url;
  std::shared_ptr<ConnectionManager> manager;
  std::shared_ptr<TranscriptStore> store;
  std::unique_ptr<LiveAudioStream> stream;
  std::unique_ptr<StreamingPipeline> pipeline;
  std::chrono::system_clock::time_point started;
  bool capture_running = true;                // the capture task ("audio_" + id)
  bool pipeline_running = true;               // the pipeline task ("pipeline_" + id)
  std::unique_ptr<asio::steady_timer> ended;  // woken when a task ends
  bool running() const { return capture_running && pipeline_running; }
};

// Refusals of start(), shown to the user as they are.
class JobRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JobManager {
 public:
  // `recognise` and `cleaner` (null when cleaning is off) are shared by all
  // broadcasts. Without a factory a broadcast has no viewers.
  JobManager(EventLoop& loop, Settings settings, RecogniseFn recognise, LLMCleanerClient* cleaner,
             std::filesystem::path transcripts_dir, ConnectionManagerFactory viewers = {},
             WallClock clock = std::chrono::system_clock::now);
  ~JobManager();

  // From the loop. Throws JobRefused "URL boş olamaz" for an empty address
  // and "Bu yayın zaten deşifre ediliyor" for one already in the table.
  std::shared_ptr<BroadcastJob> start(const std::string& address);
  std::shared_ptr<BroadcastJob> get(const std::string& id) const;
  // One record per job in start order: id, url, started, viewers, error,
  // running.
  Json list() const;
  // Cancels both tasks and waits for them; false for an unknown identifier.
  Task<bool> stop(std::string id);
  Task<void> stop_all();

 private:
  Task<void> capture(std::shared_ptr<BroadcastJob> job);

  EventLoop& loop_;
  Settings settings_;
  RecogniseFn recognise_;
  LLMCleanerClient* cleaner_;
  std::filesystem::path transcripts_dir_;
  ConnectionManagerFactory viewers_;
  WallClock clock_;
  std::vector<std::shared_ptr<BroadcastJob>> jobs_;  // start order
  long long started_count_ = 0;
};

}  // namespace bexlo::live
