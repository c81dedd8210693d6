#pragma once
// The orchestrator: the HTTP API that accepts uploads, queues tasks, wakes
// their workers and serves results and the web interface.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "net/http.h"
#include "net/response.h"
#include "net/router.h"
#include "net/server.h"
#include "orchestrator/config.h"
#include "orchestrator/finished_records.h"
#include "orchestrator/lifecycle.h"
#include "queue/record_feed.h"
#include "queue/task_queue.h"

namespace bexlo::orchestrator {

class App {
 public:
  // Creates the shared-data folders and clears out aged files, so that all
  // of this is done before the first request is served.
  App(net::asio::io_context& loop, Config config);
  ~App();

  // Binds and starts serving; throws std::runtime_error when it cannot listen.
  void start();
  void stop();
  std::uint16_t port() const;

  // The dispatch of every submission route: queues the task on its queue of
  // the task table, counts it and wakes its worker in the background;
  // returns the task id.
  net::Task<std::string> send_task_and_manage_worker(std::string task, Json args, Json kwargs);
  // Moves an uploaded file to its stored place, off the event loop.
  net::Task<void> save_upload(net::UploadedFile& file, std::filesystem::path destination);

  const Config& config() const { return config_; }
  WorkerLifecycle& lifecycle() { return *lifecycle_; }
  queue::ResultStore& results() { return results_; }
  net::asio::thread_pool& pool() { return pool_; }

 private:
  void add_submission_routes(net::Router& router);
  void add_status_routes(net::Router& router);
  void add_model_routes(net::Router& router);
  std::string running_fetch(const std::string& name);

  net::asio::io_context& loop_;
  Config config_;
  net::asio::thread_pool pool_{8};
  queue::TaskSender sender_;
  queue::ResultStore results_;
  // Ended tasks' records as their workers pushed them, for the status route.
  FinishedRecords finished_;
  std::unique_ptr<WorkerLifecycle> lifecycle_;
  std::unique_ptr<queue::RecordFeed> feed_;
  // Work posted to the loop by the feed's thread finds it expired once the
  // App is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<net::Server> server_;
  // Model name to the task id of its fetch, while one may be running.
  std::mutex fetch_lock_;
  std::map<std::string, std::string> fetches_;
};

}  // namespace bexlo::orchestrator
