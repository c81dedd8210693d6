/*
 * Fills the service's hooks with closures over this object, which share its members. Cleaner
 * start-up must come before job creation, because that step reads llm_ready_ to decide whether a
 * cleaner client exists; broadcasts can start once the jobs are built.
 */
#include "live/broadcasts.h"

#include "live/logging.h"

namespace bexlo::live {

BroadcastLayer::~BroadcastLayer() {
  if (llm_process_) llm_process_->stop();
}

ServiceHooks BroadcastLayer::hooks() {
  ServiceHooks hooks;
  hooks.start_cleaner = [this](const Settings& s) {
    llm_process_ = std::make_unique<LLMServerProcess>(s);
    llm_process_->start(s.logs_dir() / "llm-server.log");
    llm_process_->wait_until_ready(120.0);
    // Reached when the start and the wait return normally; an exception leaves the flag false and
    // the jobs run without a cleaner.
    llm_ready_ = true;
  };
  hooks.stop_cleaner = [this] {
    if (cleaner_) cleaner_->aclose();
    if (llm_process_) llm_process_->stop();
    llm_ready_ = false;
  };
  hooks.create_jobs = [this](EventLoop& loop, const Settings& s, WhisperServerClient& client, net::Router& router) {
    if (llm_ready_) cleaner_ = std::make_unique<LLMCleanerClient>(loop, s.llm_server_host, s.llm_server_port);
    RecogniseFn recognise = [&client](std::string wav) -> Task<TranscriptionResult> {
      co_return co_await client.transcribe(std::move(wav));
    };
    users_ = std::make_unique<UserStore>(s.users_file());
    WebOptions web;
    web.static_dir = pages_folder(s);
    web.transcripts_dir = s.transcripts_dir();
    web.single_operator = is_loopback_host(s.web_host) || s.loopback_published;
    web_ = std::make_unique<LiveWeb>(web, *users_, sessions_);
    // web_ must exist first, since it supplies the viewers, while its routes need the finished job
    // manager and so follow.
    jobs_ = std::make_unique<JobManager>(loop, s, std::move(recognise), cleaner_.get(), s.transcripts_dir(),
                                         web_->viewers());
    web_->add_routes(router, *jobs_);
  };
  hooks.start_broadcast = [this](const std::string& address) {
    try {
      jobs_->start(address);
    } catch (const JobRefused& e) {
      // A refused address is logged and does not stop the service's start-up.
      logger("jobs")->warn("{}", e.what());
    }
  };
  hooks.stop_broadcasts = [this]() -> Task<void> {
    // Null when shut-down comes before the jobs were created.
    if (!jobs_) co_return;
    co_await jobs_->stop_all();
    // Gone while the loop still exists: the jobs' timers belong to it.
    jobs_.reset();
  };
  return hooks;
}

}  // namespace bexlo::live
