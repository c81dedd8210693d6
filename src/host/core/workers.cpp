// Starting and stopping on-demand workers, and the worker control server.
#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "host/core/host.h"
#include "host/platform/platform.h"
#include "net/client.h"
#include "net/cors.h"
#include "net/offload.h"
#include "net/server.h"

namespace bexlo::host {
namespace {

std::vector<std::string> label_filters(const std::string& worker) {
  return {"--filter", "label=com.docker.compose.project=backend", "--filter",
          "label=com.docker.compose.service=" + worker};
}

const char kLiveWorker[] = "worker-live-transcription";

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

bool Host::workerIsRunning(const std::string& engine, const std::string& worker) const {
  std::vector<std::string> argv{engine, "ps", "-q"};
  for (auto& filter : label_filters(worker)) argv.push_back(std::move(filter));
  auto result = runCommand(makeCommand(std::move(argv), process::Output::Stdout, 10s));
  return result.ok() && !trim(result.output).empty();
}

std::pair<bool, bool> Host::workerContainerUsesCurrentImage(const std::string& engine,
                                                            const std::string& worker) const {
  // One limit shared by every command of the check.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  };
  std::vector<std::string> argv{engine, "ps", "-aq"};
  for (auto& filter : label_filters(worker)) argv.push_back(std::move(filter));
  auto containers = runCommand(makeCommand(std::move(argv), process::Output::Stdout, remaining()));
  if (!containers.ok() || trim(containers.output).empty()) return {false, false};

  auto image = runCommand(makeCommand({engine, "image", "inspect", options_.runtime_image, "--format", "{{.Id}}"},
                               process::Output::Stdout, remaining()));
  auto current_id = normalizedImageID(image.output);
  if (!image.ok() || current_id.empty()) return {true, false};

  std::istringstream ids(containers.output);
  std::string id;
  while (ids >> id) {
    auto used = runCommand(makeCommand({engine, "inspect", id, "--format", "{{.Image}}"}, process::Output::Stdout,
                                remaining()));
    if (!used.ok() || normalizedImageID(used.output) != current_id) return {true, false};
  }
  return {true, true};
}

CommandOutput Host::startComposeWorker(const std::string& engine, const std::filesystem::path& backend,
                                       const std::string& worker) {
  if (!is_allowed_worker(worker)) return {"", Error("bilinmeyen worker: " + worker)};
  std::lock_guard lock(worker_lock_);
  auto [exists, current] = workerContainerUsesCurrentImage(engine, worker);
  if (current && workerIsRunning(engine, worker)) return {"already running from the current image", {}};
  std::vector<std::string> argv{engine, "compose", "-p", "backend", "--profile", "ondemand", "up", "-d"};
  if (exists && !current) argv.push_back("--force-recreate");
  argv.push_back(worker);
  auto command = makeCommand(std::move(argv), process::Output::LogFile, 600s);
  command.working_dir = backend;
  return runCommandLogged(std::move(command), backend / ("worker-" + worker + "-compose.log"));
}

CommandOutput Host::stopComposeWorker(const std::string& engine, const std::filesystem::path& backend,
                                      const std::string& worker) {
  if (!is_allowed_worker(worker)) return {"", Error("bilinmeyen worker: " + worker)};
  std::lock_guard lock(worker_lock_);
  if (!workerIsRunning(engine, worker)) return {"not running", {}};
  auto command = makeCommand({engine, "compose", "-p", "backend", "--profile", "ondemand", "stop", worker},
                      process::Output::LogFile, 120s);
  command.working_dir = backend;
  return runCommandLogged(std::move(command), backend / ("worker-" + worker + "-compose.log"));
}

std::string Host::waitForLiveService(const std::string& engine) const {
  const auto start = clock().now();
  bool timed_out = false;
  for (;;) {
    try {
      net::ClientRequest request;
      request.host = options_.loopback;
      request.port = options_.live_port;
      request.target = "/health";
      request.timeout = 2s;
      if (net::http_request(request).status == 200) return "OK";
    } catch (const std::exception&) {
    }
    if (!workerIsRunning(engine, kLiveWorker)) break;
    if (clock().now() - start >= options_.live_wait_limit) {
      timed_out = true;
      break;
    }
    clock().sleep(1s);
  }
  auto logs = makeCommand({engine, "compose", "-p", "backend", "logs", "--tail", "30", kLiveWorker},
                   process::Output::Combined, 10s);
  logs.working_dir = GetBackendDir();
  auto result = runCommand(std::move(logs));
  if (timed_out)
    return "Live Transcription " + format_duration(options_.live_wait_limit) +
           " içinde yanıt vermedi. Son kayıtlar:\n" + trim(result.output);
  return "Live Transcription başlatılamadı. Çalışma ortamı/CPU/model hatası:\n" + trim(result.output);
}

// The server: its own event loop thread, and a pool for the operations,
// which block on the worker lock and on the engine.
class WorkerControlServer {
 public:
  WorkerControlServer(Host& host, std::string engine, std::filesystem::path backend)
      : host_(host), engine_(std::move(engine)), backend_(std::move(backend)), retry_(loop_) {
    net::asio::co_spawn(loop_, serve(), net::asio::detached);
    thread_ = std::thread([this] { loop_.run(); });
  }

  ~WorkerControlServer() {
    net::asio::post(loop_, [this] {
      stopping_ = true;
      retry_.cancel();
      if (server_) server_->stop();
    });
    operations_.join();
    loop_.stop();
    thread_.join();
  }

  bool listening() const { return listening_; }

 private:
  net::Task<void> serve() {
    const auto& options = host_.options();
    while (!stopping_) {
      try {
        net::ServerOptions server_options;
        server_options.address = options.loopback;
        server_options.port = options.control_port;
        server_options.header_timeout = options.control_header_timeout;
        // Only the request header has a limit: an answer waits for its
        // operation, which may take minutes.
        server_options.idle_timeout = options.control_header_timeout;
        server_options.io_timeout = 24h;
        server_options.stop_grace = 1s;
        // Its GETs start workers: no other site's page may send one, nor a
        // name rebound to this machine. Containers reach it by address or by
        // their engine's name for the host.
        server_options.local_only.enabled = true;
        server_options.local_only.every_method = true;
        server_options.local_only.origins = net::loopback_origins(options.orchestrator_port);
        server_options.local_only.host_names = {"host.containers.internal", options.docker_host_name};
        server_options.local_only.any_address = true;
        server_.emplace(loop_, router(), server_options);
        listening_ = true;
        co_return;
      } catch (const std::exception& error) {
        log::warn("worker control server: {}; trying again", error.what());
      }
      retry_.expires_after(options.control_retry_delay);
      boost::system::error_code ignored;
      co_await retry_.async_wait(net::asio::redirect_error(net::asio::use_awaitable, ignored));
    }
  }

  net::Router router() {
    net::Router routes;
    auto handle = [this](bool start) {
      return [this, start](net::Request& request) -> net::Task<net::Response> {
        auto name = request.query("name").value_or("");
        if (!is_allowed_worker(name)) co_return error_response(net::http::status::bad_request, "unknown worker\n");
        auto outcome = co_await net::offload(operations_, [&] {
          return start ? host_.startComposeWorker(engine_, backend_, name)
                       : host_.stopComposeWorker(engine_, backend_, name);
        });
        if (!outcome.error) co_return net::empty_response(net::http::status::ok);
        co_return error_response(net::http::status::internal_server_error,
                                 std::string(start ? "worker start failed: " : "worker stop failed: ") +
                                     outcome.error.message() + ": " + outcome.output + "\n");
      };
    };
    for (auto method : {net::http::verb::get, net::http::verb::post, net::http::verb::put,
                        net::http::verb::delete_, net::http::verb::patch}) {
      routes.add(method, "/start-worker", net::Handler(handle(true)));
      routes.add(method, "/stop-worker", net::Handler(handle(false)));
    }
    // A browser's preflight asks whether a request may be sent; it never acts.
    net::Handler preflight = [](net::Request&) -> net::Task<net::Response> {
      net::Response response = net::empty_response(net::http::status::no_content);
      response.set(net::http::field::access_control_allow_methods, "GET, POST");
      co_return response;
    };
    routes.add(net::http::verb::options, "/start-worker", preflight);
    routes.add(net::http::verb::options, "/stop-worker", preflight);
    return routes;
  }

  static net::Response error_response(net::http::status status, std::string body) {
    auto response = net::text_response(status, std::move(body), "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    return response;
  }

  Host& host_;
  std::string engine_;
  std::filesystem::path backend_;
  net::asio::io_context loop_;
  net::asio::thread_pool operations_{8};
  net::asio::steady_timer retry_;
  std::optional<net::Server> server_;
  bool stopping_ = false;
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

void Host::startWorkerControlServer(const std::string& engine, const std::filesystem::path& backend) {
  std::lock_guard lock(server_lock_);
  if (server_) return;
  server_ = std::make_unique<WorkerControlServer>(*this, engine, backend);
}

bool Host::workerControlServerListening() const {
  std::lock_guard lock(const_cast<std::mutex&>(server_lock_));
  return server_ && server_->listening();
}

Host::Host(HostOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &real_clock();
  if (!options_.run) options_.run = [](const process::Command& command) { return process::run(command); };
  if (options_.runtime_base_image.empty())
    options_.runtime_base_image = env_or("BEXLO_RUNTIME_BASE_IMAGE", kDefaultRuntimeBaseImage);
  if (options_.required_images.empty())
    options_.required_images = {env_or("BEXLO_REDIS_IMAGE", kDefaultRedisImage), options_.runtime_base_image};
  if (options_.offline_archive.empty()) {
    auto folder = platform::ExecutableDir();
    if (!folder.empty()) options_.offline_archive = folder / "offline-images.tar";
  }
  if (options_.data_folder_name.empty()) options_.data_folder_name = platform::DataFolderName();
  if (options_.runtime_image_sources.empty() && options_.runtime_image_sources_from_tree && options_.tree)
    options_.runtime_image_sources = runtime_image_sources_of(*options_.tree);
}

Host::~Host() {
  std::lock_guard lock(server_lock_);
  server_.reset();
}

}  // namespace bexlo::host
