#include "host/native/control_server.h"

#include <algorithm>
#include <limits>

#include "core/log.h"
#include "host/worker_names.h"
#include "net/offload.h"

namespace bexlo::native {

namespace {

// No limit but the header read: an operation may take as long as it takes.
constexpr auto kNoLimit = std::chrono::hours(24 * 365);
constexpr auto kPollPause = std::chrono::milliseconds(10);
// At stop, how long connections still sending get; an operation in progress
// is waited for regardless.
constexpr auto kStopGrace = std::chrono::seconds(1);

enum class Action { start, stop };

net::Response plain_error(net::http::status status, std::string text) {
  net::Response response = net::text_response(status, std::move(text), "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

ControlServer::ControlServer(WorkerSupervisor& supervisor, ControlServerOptions options)
    : supervisor_(supervisor),
      options_(std::move(options)),
      operations_(options_.operation_threads),
      retry_timer_(loop_) {
  net::asio::co_spawn(loop_, serve_with_retries(), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      log::error("worker control server ended: {}", e.what());
    }
  });
  thread_ = std::thread([this] { loop_.run(); });
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  std::call_once(stopped_, [this] {
    net::asio::post(loop_, [this] {
      stopping_ = true;
      retry_timer_.cancel();
      if (server_) server_->stop();
      listening_ = false;
    });
    thread_.join();
    // Operations whose answer could not be delivered any more still run to their end.
    operations_.join();
    // The server's own stop, posted by its destructor, runs on the loop too.
    server_.reset();
    loop_.restart();
    loop_.run();
  });
}

bool ControlServer::wait_until_listening(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!listening_) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

net::Router ControlServer::make_router() {
  net::Router router;
  auto add = [&](std::string path, Action action) {
    net::Handler handler = [this, path, action](net::Request& request) -> net::Task<net::Response> {
      net::Response response = co_await answer(request, path, action == Action::start);
      const auto origin = request.header(net::http::field::origin);
      if (origin && std::find(options_.cors_origins.begin(), options_.cors_origins.end(), *origin) !=
                        options_.cors_origins.end()) {
        response.set(net::http::field::access_control_allow_origin, std::string(*origin));
        response.set(net::http::field::vary, "Origin");
      }
      co_return response;
    };
    // Every method Beast knows, and those it does not (verb::unknown).
    for (int verb = static_cast<int>(net::http::verb::unknown); verb <= static_cast<int>(net::http::verb::unlink);
         ++verb) {
      router.add(static_cast<net::http::verb>(verb), path, handler);
    }
  };
  add("/start-worker", Action::start);
  add("/stop-worker", Action::stop);
  return router;
}

net::Task<net::Response> ControlServer::answer(net::Request& request, const std::string& path, bool start) {
  // The router matches decoded segments; this server wants the path as written.
  if (request.path() != path) co_return net::not_found_response();
  // A preflight asks whether a request may be sent; it never acts itself.
  if (request.method() == net::http::verb::options) {
    net::Response response = net::empty_response(net::http::status::no_content);
    response.set(net::http::field::access_control_allow_methods, "GET, POST");
    co_return response;
  }
  const std::string name = request.query("name").value_or("");
  if (!host::is_allowed_worker(name)) co_return plain_error(net::http::status::bad_request, "unknown worker\n");
  WorkerOutcome outcome = co_await net::offload(operations_, [this, start, &name] {
    return start ? supervisor_.start_worker(name) : supervisor_.stop_worker(name);
  });
  if (outcome.ok()) co_return net::empty_response(net::http::status::ok);
  const char* what = start ? "worker start failed: " : "worker stop failed: ";
  log::warn("{}{}", what, *outcome.error);
  co_return plain_error(net::http::status::internal_server_error, what + *outcome.error + ": " + outcome.output + "\n");
}

net::Task<void> ControlServer::serve_with_retries() {
  net::ServerOptions server_options;
  server_options.address = options_.address;
  server_options.port = options_.port;
  server_options.header_timeout = options_.header_timeout;
  server_options.idle_timeout = kNoLimit;
  server_options.io_timeout = kNoLimit;
  server_options.max_body_bytes = std::numeric_limits<std::size_t>::max();
  server_options.stop_grace = kStopGrace;
  // Its GET requests start and stop workers: no other site's page may send
  // one, whatever the method, nor a name rebound to this machine.
  server_options.local_only.enabled = true;
  server_options.local_only.origins = options_.cors_origins;
  server_options.local_only.every_method = true;

  std::string last_failure;
  while (!stopping_) {
    try {
      server_.emplace(loop_, make_router(), server_options);
      listening_ = true;
      log::info("worker control server listening on {}:{}", options_.address, server_->port());
      co_return;
    } catch (const std::exception& e) {
      ++failed_attempts_;
      // Once per change, not every retry.
      if (e.what() != last_failure) {
        last_failure = e.what();
        log::warn("worker control server: {}; trying again every {} ms", last_failure, options_.retry_delay.count());
      }
    }
    retry_timer_.expires_after(options_.retry_delay);
    net::beast::error_code ignored;
    co_await retry_timer_.async_wait(net::asio::redirect_error(net::asio::use_awaitable, ignored));
  }
}

}  // namespace bexlo::native
