#include "orchestrator/app.h"

#include <malloc.h>

#include "core/log.h"
#include "core/task_table.h"
#include "net/client.h"
#include "net/offload.h"
#include "orchestrator/cleanup.h"
#include "orchestrator/host_control.h"

namespace bexlo::orchestrator {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSmallFieldsBytes = 1024 * 1024;
// Text fields of several MiB each are freed when their request ends; above
// this size glibc gives such blocks their own mappings, so the memory goes
// back to the system instead of staying in the heap. (Its default threshold
// rises with every large block freed, and then keeps them.)
constexpr int kOwnMappingBytes = 256 * 1024;

fs::path spool_dir(const Config& config) { return config.inputs.parent_path() / ".uploads"; }

// Uploads cut short by a crash leave spool files; nothing else lives there.
void clear_spool(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) fs::remove(entry.path(), ec);
}

int http_get_status(const std::string& host, int port, const std::string& target, std::chrono::milliseconds limit) {
  net::ClientRequest request;
  request.host = host;
  request.port = static_cast<std::uint16_t>(port);
  request.target = target;
  request.timeout = limit;
  request.max_response_bytes = 64 * 1024;
  return static_cast<int>(net::http_request(request).status);
}

}  // namespace

App::App(net::asio::io_context& loop, Config config)
    : loop_(loop),
      config_(std::move(config)),
      sender_(queue::RedisAddress::parse(config_.broker_url), queue::RetryPolicy::bounded(3s)),
      results_(queue::RedisAddress::parse(config_.result_url), queue::RetryPolicy::bounded(3s)) {
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  for (const auto& folder : {config_.inputs, config_.outputs, spool_dir(config_)}) fs::create_directories(folder);
  clear_spool(spool_dir(config_));
  cleanup_stale_workspace(config_.inputs, config_.outputs);

  const fs::path host_ip_file = config_.frontend / "host_ip.txt";
  auto host = [host_ip_file, names = config_.engine_host_names, port = config_.host_control_port,
               limit = config_.host_request_limit](const std::string& action, const std::string& worker) {
    return request_host_worker_action(action, worker, host_control_candidates(host_ip_file, names), port, limit,
                                      http_get_status);
  };
  auto reader = [this](const std::string& task_id) { return results_.get(task_id).state; };
  lifecycle_ = std::make_unique<WorkerLifecycle>(loop_, pool_, host, reader, config_.timing);
  lifecycle_->watch_backlog([this](const std::vector<std::string>& queues) { return sender_.queues_with_work(queues); });
  std::weak_ptr<bool> alive = alive_;
  feed_ = std::make_unique<queue::RecordFeed>(
      queue::RedisAddress::parse(config_.result_url),
      [this, alive](const std::string& task_id, const queue::TaskStatus& status) {
        if (!queue::is_finished(status.state)) return;
        finished_.add(task_id, status);
        net::asio::post(loop_, [this, alive, task_id] {
          if (!alive.expired()) lifecycle_->task_ended(task_id);
        });
      },
      [this] { finished_.clear(); });
}

App::~App() {
  stop();
  feed_.reset();  // its thread touches finished_ and posts to the loop
  alive_.reset();
  pool_.join();
}

void App::start() {
  net::Router router;
  add_model_routes(router);
  add_status_routes(router);
  add_submission_routes(router);

  net::ServerOptions options;
  options.address = config_.listen_address;
  options.port = static_cast<std::uint16_t>(config_.port);
  options.cors_origins = config_.cors_origins;
  options.spool_dir = spool_dir(config_);
  options.spool_pool = nullptr;  // spooling on the loop measured faster: bench/orchestrator/run.sh
  options.form_limits.max_upload_bytes = config_.max_upload_bytes;
  options.form_limits.max_field_bytes = config_.max_field_bytes;
  // Room for the small fields beside one full-size text.
  options.form_limits.max_fields_bytes = config_.max_field_bytes + kSmallFieldsBytes;
  // Any other site's page could post work here: only the interface's own
  // origins, and only under the names of this machine.
  options.local_only.enabled = true;
  options.local_only.origins = config_.cors_origins;
  server_ = std::make_unique<net::Server>(loop_, std::move(router), options);
  log::info("Orchestrator listening on {}:{}", config_.listen_address, server_->port());
}

void App::stop() {
  if (server_) server_->stop();
}

std::uint16_t App::port() const { return server_ ? server_->port() : 0; }

net::Task<std::string> App::send_task_and_manage_worker(std::string task, Json args, Json kwargs) {
  const std::string queue(tasks::queue_of(task));
  // The task is in the broker's hands before any worker is woken.
  std::string task_id;
  try {
    task_id = co_await net::offload(pool_, [&] { return sender_.send(task, std::move(args), std::move(kwargs), queue); });
  } catch (const queue::RedisUnavailable& e) {
    log::error("Task {} was not queued on {}: {}", task, queue, e.what());
    throw net::HttpError(net::http::status::internal_server_error,
                         "The task queue is not reachable; the task was not accepted.");
  }
  lifecycle_->task_sent(task_id, queue);
  co_return task_id;
}

net::Task<void> App::save_upload(net::UploadedFile& file, fs::path destination) {
  // The spool sits beside the inputs, so this is normally one rename, done
  // here on the loop: a trip to the pool and back costs more than the call.
  // A copy to another volume (or the error) is the pool's.
  if (file.try_rename_to(destination)) co_return;
  co_await net::offload(pool_, [&] { file.take_to(destination); });
}

}  // namespace bexlo::orchestrator
