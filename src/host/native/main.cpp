// bexlo: runs the whole suite on this machine. On a desktop (a display is
// there) it is the desktop application: its window walks the setup page and
// shows the web interface until the user closes it, then everything stops.
// Without a display, or with --headless, the terminal is the page: the
// start-up run's progress as plain lines, then the address of the web
// interface, running until Ctrl-C or SIGTERM. Both drive the stack the same
// way, through the host's bridge and the runtime interface.
#include <pthread.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "core/log.h"
#include "host/core/backend_archive.h"
#include "host/core/bridge.h"
#include "host/core/host_log.h"
#include "host/native/runtime_adapter.h"
#include "host/native/terminal_page.h"
#include "host/setup/setup_page.h"
#include "host/window/desktop.h"

namespace {

using namespace bexlo;
using namespace std::chrono_literals;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

pthread_t main_thread;

// A stop signal can land on a thread that libraries started before main()
// could block it there; it is handed on to the main thread, where it waits
// for take_stop_signal instead of ending the process unstopped.
extern "C" void hand_to_main_thread(int signal) {
  if (!pthread_equal(pthread_self(), main_thread)) ::pthread_kill(main_thread, signal);
}

// The stop signal that arrived within `limit`, if any.
std::optional<int> take_stop_signal(const sigset_t& signals, std::chrono::milliseconds limit) {
  timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000};
  int signal = ::sigtimedwait(&signals, nullptr, &wait);
  if (signal > 0) return signal;
  return std::nullopt;
}

// The host log file, with the terminal kept as a second output so what the
// runtime logs still shows where the user started the command.
std::shared_ptr<spdlog::logger> open_host_log(const std::filesystem::path& data_dir) {
  auto [logger, error] = host::SetupLogger(data_dir);
  if (error) {
    std::cout << error.message() << "\n" << std::flush;
    return nullptr;
  }
  auto terminal = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  terminal->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [bexlo] [%l] %v");
  logger->sinks().push_back(std::move(terminal));
  return logger;
}

host::HostOptions container_options(const native::NativeSettings& settings) {
  // The same data folder and ports whichever runtime runs the stack.
  host::HostOptions options;
  options.tree = host::embedded_backend_tree();
  options.local_app_data = settings.data_dir.parent_path();
  options.data_folder_name = settings.data_dir.filename().string();
  options.orchestrator_port = settings.orchestrator_port;
  options.control_port = settings.control_port;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked in every thread before any starts; taken with sigtimedwait on
  // this one. Children get a clean signal mask from the process runner.
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  main_thread = ::pthread_self();
  struct sigaction hand_on {};
  hand_on.sa_handler = hand_to_main_thread;
  sigemptyset(&hand_on.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &hand_on, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"Bexlo: local AI tools for documents, images, speech and video"};
  std::optional<std::string> data_dir;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> control_port;
  app.add_option("--data-dir", data_dir, "data folder (BEXLO_DATA_DIR)");
  app.add_option("--port", port, "orchestrator port on 127.0.0.1 (BEXLO_ORCHESTRATOR_PORT)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--control-port", control_port, "worker control port on 127.0.0.1 (BEXLO_CONTROL_PORT)")
      ->check(CLI::Range(1, 65535));
  bool headless = false;
  app.add_flag("--headless", headless, "no window: progress on the terminal, then the web interface's address");
  CLI11_PARSE(app, argc, argv);

  log::init_stdout("bexlo");
  native::NativeSettings settings;
  try {
    settings = native::NativeSettings::from_environment();
  } catch (const std::exception& e) {
    std::cerr << "bexlo: " << e.what() << "\n";
    return 1;
  }
  if (data_dir) settings.data_dir = std::filesystem::absolute(*data_dir);
  if (port) settings.orchestrator_port = *port;
  if (control_port) settings.control_port = *control_port;

  if (!headless && host::window::display_available()) {
    host::window::DesktopOptions desktop;
    desktop.data_dir = settings.data_dir;
    desktop.temp_folder = host::setup::user_temp_folder(settings.run_dir());
    desktop.orchestrator_port = settings.orchestrator_port;
    desktop.stop_signals = signals;
    desktop.make_runtime = [&settings]() -> std::shared_ptr<host::Runtime> {
      auto chosen =
          std::make_shared<native::ChosenRuntime>(native::make_runtime(container_options(settings), settings));
      BEXLO_HOST_LOG_INFO("runtime: {}", chosen->kind == host::RuntimeKind::native ? "native processes" : "containers");
      // The window's setup page is Turkish, and so is the progress it shows.
      if (auto* native_runtime = dynamic_cast<native::NativeRuntimeAdapter*>(chosen->runtime.get()))
        native_runtime->language = native::Language::turkish;
      host::Runtime* runtime = chosen->runtime.get();
      return {std::move(chosen), runtime};
    };
    return host::window::run_desktop(desktop);
  }

  const auto host_log = open_host_log(settings.data_dir);

  native::ChosenRuntime chosen = native::make_runtime(container_options(settings), settings);
  auto* native_runtime = dynamic_cast<native::NativeRuntimeAdapter*>(chosen.runtime.get());
  BEXLO_HOST_LOG_INFO("runtime: {}", chosen.kind == host::RuntimeKind::native ? "native processes" : "containers");

  const native::Language language = native::run_language();
  if (native_runtime != nullptr) native_runtime->language = language;
  native::TerminalPage page(std::cout, language);
  std::optional<int> stop_signal;
  int exit_code = 0;
  {
    host::Bridge bridge(*chosen.runtime, page);
    bridge.HostStartAI();
    bool running = false;
    for (;;) {
      page.run_pending(200ms);
      stop_signal = take_stop_signal(signals, 0ms);
      if (stop_signal) break;
      if (!running && page.outcome()) {
        if (*page.outcome() != "OK") {
          std::cerr << "bexlo: " << *page.outcome() << "\n";
          exit_code = 1;
          break;
        }
        running = true;
        std::cout << native::texts(language).data_folder << settings.data_dir.string() << "\n" << std::flush;
      }
      // The runtime starts a dead Redis or orchestrator again by itself (and
      // says so); it gives up only after repeated deaths, and so do we.
      if (running && native_runtime != nullptr && native_runtime->native().given_up()) {
        exit_code = 1;
        break;
      }
    }
    if (stop_signal) BEXLO_HOST_LOG_INFO("signal {}: stopping", *stop_signal);
    // Also ends a start-up run still in progress; the bridge then waits for it.
    chosen.runtime->stop();
  }
  return exit_code;
}
