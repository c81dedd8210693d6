#include "host/window/desktop.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "host/core/bridge.h"
#include "host/core/host_log.h"
#include "host/platform/platform.h"
#include "host/setup/setup_page.h"
#include "host/window/bridge_binding.h"
#include "host/window/window.h"

namespace bexlo::host::window {
namespace {

#ifndef _WIN32
bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

int stop_signal_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto written = ::write(stop_signal_pipe[1], &number, 1);
}

// Turns a stop signal into the window's close. The signals get a handler
// and are unblocked on this (the window's) thread: the toolkit's threads
// and some libraries' do not all keep them blocked, and a stop signal taking
// its default action on one of those would end the host without stopping
// the stack. The handler only writes the signal's number to a pipe.
class SignalWatch {
 public:
  SignalWatch(const sigset_t& signals, Window& window) : signals_(signals) {
    if (stop_signal_pipe[0] < 0 && ::pipe2(stop_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      BEXLO_HOST_LOG_WARN("no pipe for stop signals: they end the host at once");
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&signals_, signal) == 1) ::sigaction(signal, &action, nullptr);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr);
    thread_ = std::thread([this, &window] {
      while (!done_.load()) {
        pollfd wait{stop_signal_pipe[0], POLLIN, 0};
        if (::poll(&wait, 1, 200) <= 0) continue;
        unsigned char number = 0;
        while (::read(stop_signal_pipe[0], &number, 1) == 1) {
          BEXLO_HOST_LOG_INFO("signal {}: closing the window", static_cast<int>(number));
          window.close();
        }
      }
    });
  }
  ~SignalWatch() {
    // Signals from here on wait: the host is already shutting down.
    ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  sigset_t signals_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

#endif

}  // namespace

#ifdef _WIN32
// A Windows session always has a desktop to open the window on.
bool display_available() { return true; }
#else
bool display_available() { return set("DISPLAY") || set("WAYLAND_DISPLAY"); }
#endif

int run_desktop(const DesktopOptions& options) {
  // Present while a closed Bexlo stops its services, so a start in that
  // time says why it does nothing.
  const auto shutting_down = options.data_dir / "shutting-down";
  platform::SingleInstance instance = platform::AcquireSingleInstance();
  if (!instance.ok) {
    std::error_code ignored;
    if (std::filesystem::exists(shutting_down, ignored))
      std::cout << kStillShuttingDown << "\n" << std::flush;
    return 0;
  }
  {
    std::error_code ignored;
    std::filesystem::remove(shutting_down, ignored);  // left by a run that died while closing
  }

  auto [logger, log_error] = SetupLogger(options.data_dir);
  if (log_error) std::cout << log_error.message() << "\n" << std::flush;

  platform::DeclareDpiAwareness();
  // The web view's storage stays inside the data folder, apart from the
  // stack's own folders there.
  std::unique_ptr<Window> window = Window::create(kWindowTitle, kClientWidth, kClientHeight,
                                                  options.data_dir / "webview", options.data_dir / "cache" / "webview");
  if (!window) {
    std::cout << "Kritik Hata: WebView2 başlatılamadı.\n";
    std::cout << "Arayüz oluşturulamadı, sistem desteklenmiyor.\n" << std::flush;
    instance.release();
    return 1;
  }

  std::shared_ptr<Runtime> runtime = options.make_runtime();
  auto bridge = std::make_unique<Bridge>(*runtime, *window);
  bind_bridge(*window, *bridge);

  const std::string setup_address =
      setup::file_address(std::filesystem::absolute(options.temp_folder / "ai_setup.html"));
  const std::uint16_t port = options.orchestrator_port;
  window->set_trusted(
      [setup_address, port](const std::string& address) { return is_host_document(address, setup_address, port); });
  setup::LoadSetupUI(*window, options.temp_folder, port);

  {
#ifndef _WIN32
    SignalWatch watch(options.stop_signals, *window);
#endif
    window->run();
  }
  BEXLO_HOST_LOG_INFO("window closed: stopping the services");
  {
    std::error_code ignored;
    std::filesystem::create_directories(options.data_dir, ignored);
    std::ofstream(shutting_down) << "stopping\n";
  }
  runtime->stop();
  // The stop has ended a start-up run still going; it may still queue its
  // outcome onto the window, which is therefore destroyed after it.
  bridge->wait_for_startup();
  window.reset();
  bridge.reset();
  runtime.reset();
  if (logger) {
    logger->flush();
    spdlog::drop_all();
    logger.reset();
  }
  {
    std::error_code ignored;
    std::filesystem::remove(shutting_down, ignored);
  }
  instance.release();
  return 0;
}

}  // namespace bexlo::host::window
