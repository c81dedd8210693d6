/*
 * Parses the command line, turns the settings into HTTP server options and runs the service from
 * model load to shut-down. run() brings the recogniser up before the event loop turns, then leaves
 * the rest to one coroutine that starts the other parts, sleeps on a timer and takes everything
 * down once woken. stop() posts to the loop and wakes that timer, so a signal or another thread
 * does not touch the shared State directly. A failure in the coroutine is kept until the loop has
 * drained and is then thrown from run().
 */
#include "live/service.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "core/json.h"
#include "live/logging.h"
#include "net/cors.h"
#include "net/server.h"

namespace bexlo::live {
std::optional<CommandLine> parse_command_line(int argc, char** argv) {
  CLI::App app("Bexlo live transcription service", "bexlo-live");
  CommandLine line;
  int port = 0;
  auto* port_option =
      app.add_option("--port", port, "listening port of the HTTP server (default 8088)")->check(CLI::Range(1, 65535));
  app.add_option("stream", line.stream, "stream address to start a broadcast for at launch");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives CallForHelp from ParseError, so this handler has to come first; the other
    // order would report --help as a bad command line.
    std::cout << app.help();
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(std::string(e.what()) + "\n" + app.help());
  }
  // The option's count tells a given port from none: without --port the 0 is not copied and
  // line.port stays empty.
  if (port_option->count() > 0) line.port = port;
  return line;
}

net::ServerOptions web_server_options(const Settings& s) {
  net::ServerOptions options;
  options.address = s.web_host;
  options.port = static_cast<std::uint16_t>(s.web_port);
  // The desktop interface's pages may call the routes; other sites may not,
  // and a name rebound to this machine is refused by its Host.
  options.cors_origins = net::loopback_origins(static_cast<std::uint16_t>(s.interface_port));
  options.local_only.enabled = true;
  options.local_only.every_method = true;
  // The interface frames the live pages from its own port (a same-site
  // navigation without an Origin); only the state-changing routes need the
  // site check.
  options.local_only.site_check_on_reads = false;
  options.local_only.origins = options.cors_origins;
  // Reached by address from other machines: a literal address cannot be rebound.
  options.local_only.any_address = !is_loopback_host(s.web_host);
  return options;
}

struct Service::State {
  explicit State(EventLoop& loop, const Settings& settings)
      : recogniser(settings),
        stop_event(loop.loop()),
        watchdog_done(loop.loop()),
        watchdog_wake(loop.loop()),
        signals(loop.loop(), SIGINT, SIGTERM) {}

  WhisperServerProcess recogniser;
  std::unique_ptr<WhisperServerClient> client;
  std::unique_ptr<net::Server> server;
  // Timers used as events: waiting on one that never expires until cancelled.
  asio::steady_timer stop_event;
  asio::steady_timer watchdog_done;
  asio::steady_timer watchdog_wake;
  asio::signal_set signals;
  bool stopping = false;
  bool watchdog_running = false;
  bool cleaner_running = false;
};

// loop_ and settings_ are declared before state_, so they exist when State takes them, and State's
// timers are destroyed before the loop they belong to.
Service::Service(Settings settings, ServiceHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)), state_(std::make_unique<State>(loop_, settings_)) {}

// Defined here because unique_ptr needs the complete State to delete it.
Service::~Service() = default;

void Service::stop() {
  asio::post(loop_.loop(), [this] {
    // The flag is needed besides the cancel: a cancel wakes nobody while run() is still starting
    // up, and the flag then keeps it from going to sleep.
    state_->stopping = true;
    state_->stop_event.cancel();
  });
}

namespace {

Task<void> watchdog(EventLoop& loop, WhisperServerProcess& recogniser, asio::steady_timer& wake, bool& stopping,
                    asio::steady_timer& done, double interval_sec) {
  auto log = logger("main");
  while (!stopping) {
    wake.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(interval_sec)));
    boost::system::error_code ignored;
    // Expiry and cancellation both continue here without throwing; the flag tells them apart.
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (stopping) break;
    try {
      co_await loop.offload([&] {
        if (!recogniser.is_running()) recogniser.ensure_ready();
      });
    } catch (const std::exception& e) {
      // A failed restart does not end the loop: the next try follows after another interval, 2
      // seconds by default.
      log->error("whisper-server recovery failed; retrying shortly: {}", e.what());
    }
  }
  done.cancel();
}

net::Router base_routes() {
  net::Router router;
  // The answer is fixed: the server is built after the recogniser has become ready.
  router.get("/health", [](net::Request&) {
    Json body;
    body["status"] = "ready";
    body["service"] = "bexlo-live-transcription";
    return net::json_response(net::http::status::ok, body);
  });
  return router;
}

}  // namespace

int Service::run() {
  auto& s = settings_;
  auto& state = *state_;
  setup_logging(s.logs_dir());
  auto log = logger("main");
  std::filesystem::create_directories(s.transcripts_dir());

  // The recogniser first: nothing listens before the model is in memory.
  try {
    state.recogniser.start(s.logs_dir() / "whisper-server.log");
    log->info("whisper.cpp modeli yükleniyor: {}", s.whisper_model.filename().string());
    state.recogniser.wait_until_ready(s.recogniser_ready_timeout_sec);
  } catch (...) {
    // Without this a model that fails to load in time would leave its server process behind when
    // run() throws.
    state.recogniser.stop();
    throw;
  }
  state.client =
      std::make_unique<WhisperServerClient>(loop_, s.whisper_server_host, s.whisper_server_port, s.language,
                                            s.transcription_timeout_sec, [this] { state_->recogniser.ensure_ready(); });

  std::exception_ptr failure;
  // The coroutine borrows run()'s locals by reference; they stay alive because run() blocks in the
  // loop below.
  asio::co_spawn(
      loop_.loop(),
      [&]() -> Task<void> {
        state.signals.async_wait([this](const boost::system::error_code& ec, int) {
          if (!ec) stop();
        });
        state.watchdog_running = true;
        state.watchdog_done.expires_at(asio::steady_timer::time_point::max());
        asio::co_spawn(loop_.loop(),
                       watchdog(loop_, state.recogniser, state.watchdog_wake, state.stopping, state.watchdog_done,
                                s.watchdog_interval_sec),
                       asio::detached);

        if (s.llm_enabled && hooks_.start_cleaner) {
          log->info("LLM sunucusu başlatıldı, hazır olması bekleniyor (Gemma yükleniyor)...");
          try {
            co_await loop_.offload([&] { hooks_.start_cleaner(s); });
            state.cleaner_running = true;
            log->info("LLM temizleme aktif.");
          } catch (const std::exception& e) {
            log->warn("LLM sunucusu başlatılamadı ({}) — temizleme devre dışı.", e.what());
            // Clears up a half-started cleaner. cleaner_running stays false, so shut-down does not
            // stop it a second time.
            if (hooks_.stop_cleaner) hooks_.stop_cleaner();
          }
        }

        // The hooks must add their routes before the router is moved into the server.
        net::Router router = base_routes();
        if (hooks_.create_jobs) hooks_.create_jobs(loop_, s, *state.client, router);
        if (!s.startup_stream.empty() && hooks_.start_broadcast) hooks_.start_broadcast(s.startup_stream);

        log->info("Servis hazır: http://{}:{} adresini tarayıcıda açın.",
                  s.web_host == "0.0.0.0" ? std::string("127.0.0.1") : s.web_host, s.web_port);
        net::ServerOptions options = web_server_options(s);
        state.server = std::make_unique<net::Server>(loop_.loop(), std::move(router), options);

        if (!state.stopping) {
          // A new timer's expiry already lies in the past and a wait on it would end at once; the
          // maximum makes it last until stop() cancels it.
          state.stop_event.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await state.stop_event.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        log->info("Servis kapatılıyor...");
        state.server->stop();
        state.stopping = true;
        state.watchdog_wake.cancel();
        {
          boost::system::error_code ignored;
          co_await state.watchdog_done.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // Broadcasts end before the client closes and the recogniser stops, since the jobs were
        // given that client to work with.
        if (hooks_.stop_broadcasts) co_await hooks_.stop_broadcasts();
        state.client->aclose();
        co_await loop_.offload([&] { state.recogniser.stop(); });
        if (state.cleaner_running && hooks_.stop_cleaner) hooks_.stop_cleaner();
        boost::system::error_code ignored;
        // A pending signal wait counts as work and would keep the loop's run() from returning.
        state.signals.cancel(ignored);
      },
      [&](std::exception_ptr error) {
        // After a failure the watchdog and the signal wait would keep the loop alive, so both are
        // ended here.
        if (error) {
          failure = error;
          state.stopping = true;
          state.watchdog_wake.cancel();
          boost::system::error_code ignored;
          state.signals.cancel(ignored);
        }
      });
  loop_.loop().run();
  state.server.reset();
  // Covers the failure path, where the coroutine may not have reached its own stop of the
  // recogniser.
  state.recogniser.stop();
  if (failure) std::rethrow_exception(failure);
  return 0;
}

}  // namespace bexlo::live
