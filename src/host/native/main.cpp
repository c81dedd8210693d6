// bexlo: runs the whole suite on this machine — a private Redis, the
// orchestrator, the worker control server and the workers on demand — until
// Ctrl-C or SIGTERM, then stops all of it.
#include <CLI/CLI.hpp>
#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "core/log.h"
#include "host/native/host.h"

namespace {

using namespace bexlo;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The stop signal that arrived within `limit`, if any.
std::optional<int> take_stop_signal(const sigset_t& signals, std::chrono::milliseconds limit) {
  timespec wait{static_cast<time_t>(limit.count() / 1000), static_cast<long>(limit.count() % 1000) * 1'000'000};
  int signal = ::sigtimedwait(&signals, nullptr, &wait);
  if (signal > 0) return signal;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked in every thread before any starts; taken with sigtimedwait on
  // this one. Children get a clean signal mask from the process runner.
  const sigset_t signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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

  native::NativeRuntime runtime(settings);
  std::optional<int> stop_signal;
  auto stop_requested = [&] {
    if (!stop_signal) stop_signal = take_stop_signal(signals, std::chrono::milliseconds(0));
    return stop_signal.has_value();
  };
  try {
    runtime.start(stop_requested);
  } catch (const native::StartInterrupted&) {
    log::info("stopped while starting (signal {})", *stop_signal);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bexlo: " << e.what() << "\n";
    return 1;
  }

  std::cout << "Bexlo is running at http://127.0.0.1:" << settings.orchestrator_port << "\n"
            << "Data folder: " << settings.data_dir.string() << "\n"
            << std::flush;

  int exit_code = 0;
  while (!stop_requested()) {
    if (!runtime.orchestrator_running()) {
      std::cerr << "bexlo: " << runtime.orchestrator_end_report() << "\n";
      exit_code = 1;
      break;
    }
    stop_signal = take_stop_signal(signals, std::chrono::milliseconds(500));
  }
  if (stop_signal) log::info("signal {}: stopping", *stop_signal);
  runtime.shut_down();
  return exit_code;
}
