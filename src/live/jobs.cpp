/*
 * Runs each broadcast as two coroutines on the loop: one moves audio pieces from the stream to the
 * pipeline, the other runs the pipeline, whose results are recorded in the transcript and then
 * sent to viewers. Both hold the job by shared pointer, so it outlives its removal from the list.
 * When one finishes it clears its running flag and cancels the job's timer, which is how stop()
 * learns of it.
 */
#include "live/jobs.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>

#include "live/logging.h"
#include "live/text_rules.h"
#include "unicode/unicode.h"

namespace bexlo::live {

namespace {

// A broadcast nobody watches yet: the live pages add real viewers.
class NoViewers : public ConnectionManager {
 public:
  Task<void> broadcast(std::string, std::string, std::optional<long long>) override { co_return; }
  std::size_t viewer_count() const override { return 0; }
};

std::string strip(std::string_view text) {
  const std::u32string t = unicode::decode(text);
  return unicode::encode(unicode::strip(t));
}

}  // namespace

std::string viewer_message(const std::string& type, const std::string& text, std::optional<long long> number) {
  Json message;
  message["type"] = type;
  message["text"] = text;
  // seg_id is left out altogether when there is no number, not sent as null.
  if (number) message["seg_id"] = *number;
  // Invalid UTF-8 is replaced; the default handler would throw instead.
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JobManager::JobManager(EventLoop& loop, Settings settings, RecogniseFn recognise, LLMCleanerClient* cleaner,
                       std::filesystem::path transcripts_dir, ConnectionManagerFactory viewers, WallClock clock)
    : loop_(loop),
      settings_(std::move(settings)),
      recognise_(std::move(recognise)),
      cleaner_(cleaner),
      transcripts_dir_(std::move(transcripts_dir)),
      viewers_(std::move(viewers)),
      clock_(std::move(clock)) {
  if (!viewers_) viewers_ = [](const std::string&) { return std::make_shared<NoViewers>(); };
}

JobManager::~JobManager() {
  // Tasks still running hold their job; stop them so that they end when the
  // loop runs again (or are dropped with it).
  for (const auto& job : jobs_) {
    job->pipeline->stop();
    job->stream->stop();
  }
}

std::shared_ptr<BroadcastJob> JobManager::start(const std::string& address) {
  const std::string url = strip(address);
  if (url.empty()) throw JobRefused("URL boş olamaz");
  for (const auto& job : jobs_)
    if (job->url == url) throw JobRefused("Bu yayın zaten deşifre ediliyor");

  auto job = std::make_shared<BroadcastJob>();
  // The counter never goes back, so restarting the same address gives a new id, such as one ending
  // in "-2" after "-1".
  job->id = broadcast_video_id(url) + "-" + std::to_string(++started_count_);
  job->url = url;
  job->started = clock_();
  job->manager = viewers_(job->id);
  job->store = std::make_shared<TranscriptStore>(transcripts_dir_, url, job->started, clock_);
  // Used as a signal, not a clock: stop() waits on it and the completion handlers cancel it.
  job->ended = std::make_unique<asio::steady_timer>(loop_.executor());
  // The store and viewers are held by the emit function itself: corrections
  // finishing after a stop still find them.
  EmitFn emit = [store = job->store, manager = job->manager](std::string type, std::string text,
                                                             std::optional<long long> number) -> Task<void> {
    // Recorded before the send, so the transcript has the line even if broadcasting fails or takes
    // long.
    store->record(type, text, number);
    co_await manager->broadcast(std::move(type), std::move(text), number);
  };
  job->pipeline =
      std::make_unique<StreamingPipeline>(loop_, pipeline_settings(settings_), recognise_, std::move(emit), cleaner_);
  job->stream = std::make_unique<LiveAudioStream>(loop_, url, settings_);

  auto log = logger("jobs");
  // The handler's copy of job keeps the stream and pipeline alive until the coroutine has ended.
  asio::co_spawn(loop_.executor(), capture(job), [job](std::exception_ptr failure) {
    if (failure) logger("jobs")->error("Ses yakalama görevi beklenmedik şekilde bitti [{}]", job->id);
    job->capture_running = false;
    job->ended->cancel();
  });
  asio::co_spawn(loop_.executor(), job->pipeline->run(), [job](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        logger("jobs")->error("İşlem hattı beklenmedik şekilde bitti [{}]: {}", job->id, e.what());
      }
    }
    job->pipeline_running = false;
    job->ended->cancel();
  });
  jobs_.push_back(job);
  log->info("Yayın başlatıldı [{}]: {}", job->id, url);
  return job;
}

Task<void> JobManager::capture(std::shared_ptr<BroadcastJob> job) {
  try {
    // Ends when next_chunk() gives nullopt, that is once the stream is stopped; reconnects stay
    // hidden inside the call.
    while (std::optional<std::string> piece = co_await job->stream->next_chunk()) {
      job->pipeline->feed_nowait(std::move(*piece));
    }
  } catch (...) {
    // Stops the stream before passing the failure on, so no decoder keeps running without a
    // reader.
    job->stream->stop();
    throw;
  }
  job->stream->stop();
}

std::shared_ptr<BroadcastJob> JobManager::get(const std::string& id) const {
  for (const auto& job : jobs_)
    if (job->id == id) return job;
  return nullptr;
}

Json JobManager::list() const {
  Json out = Json::array();
  for (const auto& job : jobs_) {
    Json record;
    record["id"] = job->id;
    record["url"] = job->url;
    record["started"] = iso_local_time(job->started);
    record["viewers"] = job->manager->viewer_count();
    record["error"] = job->stream->last_error();
    record["running"] = job->running();
    out.push_back(std::move(record));
  }
  return out;
}

// Removes the job first, so a second stop of the same id returns false at once and the address may
// be started again while the old tasks wind down.
Task<bool> JobManager::stop(std::string id) {
  const auto it = std::find_if(jobs_.begin(), jobs_.end(), [&](const auto& job) { return job->id == id; });
  if (it == jobs_.end()) co_return false;
  // A copy, because erasing the list entry would otherwise leave the reference dangling.
  const std::shared_ptr<BroadcastJob> job = *it;
  jobs_.erase(it);
  job->pipeline->stop();
  job->stream->stop();
  // Each of the two tasks cancels the timer when it ends, so one wake-up may not be enough and
  // both flags are checked again. Nothing else runs on the loop between the check and the wait, so
  // no cancel is missed.
  while (job->capture_running || job->pipeline_running) {
    // The farthest possible time: just a cancel ends this wait.
    job->ended->expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await job->ended->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  job->stream->stop();
  logger("jobs")->info("Yayın durduruldu [{}]: {}", job->id, job->url);
  co_return true;
}

Task<void> JobManager::stop_all() {
  // The ids are copied because stop() erases from jobs_ and suspends, which would invalidate an
  // iteration over the list. An id already gone by its turn simply gives false.
  std::vector<std::string> ids;
  for (const auto& job : jobs_) ids.push_back(job->id);
  for (const std::string& id : ids) co_await stop(id);
}

}  // namespace bexlo::live
