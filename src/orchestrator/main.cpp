// bexlo-orchestrator: the backend's HTTP API.
#include <boost/asio/signal_set.hpp>

#include "core/log.h"
#include "orchestrator/app.h"
#include "queue/redis.h"

int main() {
  using namespace bexlo;
  // Before any thread starts: a broker or client that went away must give
  // an error to handle, not end the process.
  queue::ignore_broken_pipes();
  log::init_stdout("orchestrator");
  try {
    net::asio::io_context loop;
    orchestrator::App app(loop, orchestrator::Config::from_environment());
    app.start();
    net::asio::signal_set signals(loop, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      log::info("Orchestrator stopping");
      app.stop();
      loop.stop();
    });
    loop.run();
  } catch (const std::exception& e) {
    log::error("Orchestrator cannot run: {}", e.what());
    return 1;
  }
  return 0;
}
