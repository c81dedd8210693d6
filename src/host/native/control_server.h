#pragma once
// The worker control server the orchestrator calls to start and stop
// workers: plain-text HTTP/1.1 on a loopback port.
//
//   /start-worker?name=<worker>   any method; 200 when started or already running
//   /stop-worker?name=<worker>    any method; 200 when stopped, not running, or
//                                 asked to end once its current task is done
//   OPTIONS on either path        204, acts on nothing (a browser's preflight)
//   403 for another site's page: a foreign Origin, or none with a browser's
//       Sec-Fetch-Site mark of another site (a picture, a followed link)
//   400 "unknown worker\n"                              name not allowed (or missing)
//   500 "worker start failed: <error>: <output>\n"      and likewise for stop
//   404 for any other path
//
// Each operation runs on a pool thread, since it waits for the worker lock
// and for the worker; the request is answered when it has ended. When the
// port cannot be bound the server tries again every retry_delay, for ever.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/native/supervisor.h"
#include "net/http.h"
#include "net/server.h"

namespace bexlo::native {

struct ControlServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8001;
  std::chrono::milliseconds header_timeout{5'000};
  std::chrono::milliseconds retry_delay{2'000};
  std::size_t operation_threads = 4;
  // The web interface's own origins. A page opened in a plain browser wakes
  // workers here directly and must be able to read the answer; every other
  // origin gets no cross-origin header, so its pages cannot read answers.
  std::vector<std::string> cors_origins;
};

class ControlServer {
 public:
  // Starts serving on a thread of its own at once.
  ControlServer(WorkerSupervisor& supervisor, ControlServerOptions options);
  ~ControlServer();  // stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops listening and returns once operations in progress have ended.
  void stop();

  bool listening() const { return listening_; }
  // Waits until the port is bound; false when `limit` passes first.
  bool wait_until_listening(std::chrono::milliseconds limit) const;
  // Failed attempts to bind the port so far.
  int failed_attempts() const { return failed_attempts_; }

 private:
  net::Task<void> serve_with_retries();
  net::Router make_router();
  net::Task<net::Response> answer(net::Request& request, const std::string& path, bool start);

  WorkerSupervisor& supervisor_;
  ControlServerOptions options_;
  net::asio::io_context loop_;
  net::asio::thread_pool operations_;
  net::asio::steady_timer retry_timer_;
  std::optional<net::Server> server_;  // touched on the loop thread only
  bool stopping_ = false;              // likewise
  std::atomic<bool> listening_{false};
  std::atomic<int> failed_attempts_{0};
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace bexlo::native
