#pragma once
// The service as a whole: start-up in order (recogniser, client, watchdog,
// optional cleaner, job manager, web application, start-up stream, HTTP
// server) and shut-down in the reverse order when the HTTP server ends.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "live/event_loop.h"
#include "live/settings.h"
#include "live/whisper_server.h"
#include "net/router.h"
#include "net/server.h"

namespace bexlo::live {

// The parts the broadcast layer adds. Each hook is optional; the service
// calls them on the loop thread in the start-up order.
struct ServiceHooks {
  // Step 6 (only when settings.llm_enabled): start the cleaner. BLOCKING;
  // an exception disables cleaning with a warning.
  std::function<void(const Settings&)> start_cleaner;
  std::function<void()> stop_cleaner;
  // Step 7: create the job manager with the settings, the shared recogniser
  // client and the transcripts folder, and add its routes to the router.
  std::function<void(EventLoop&, const Settings&, WhisperServerClient&, net::Router&)> create_jobs;
  // Step 8: start a broadcast for the start-up stream address.
  std::function<void(const std::string& address)> start_broadcast;
  // Shut-down: stop every broadcast (from the loop).
  std::function<Task<void>()> stop_broadcasts;
};

struct CommandLine {
  std::optional<int> port;
  std::string stream;
};
// Throws std::invalid_argument with the usage for a bad command line;
// prints help and returns nullopt for --help.
std::optional<CommandLine> parse_command_line(int argc, char** argv);

// The HTTP server's options: the address and port of the settings, CORS and
// the same-machine checks for the desktop interface's origins.
net::ServerOptions web_server_options(const Settings& settings);

// Runs the service until stop() or SIGINT/SIGTERM; returns the exit status.
// Throws std::runtime_error when start-up fails (recogniser missing, not
// ready).
class Service {
 public:
  Service(Settings settings, ServiceHooks hooks = {});
  ~Service();
  int run();
  void stop();  // from any thread
  EventLoop& loop() { return loop_; }

 private:
  struct State;
  Settings settings_;
  ServiceHooks hooks_;
  EventLoop loop_;
  std::unique_ptr<State> state_;
};

}  // namespace bexlo::live
