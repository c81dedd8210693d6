#pragma once
// The `bexlo` command's window mode: the desktop application itself.
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/core/runtime.h"

namespace bexlo::host::window {

inline constexpr char kWindowTitle[] = "AI Powered Tool Suite - Kurulum Sihirbazı";
// What a second start says while the first is still stopping its services.
inline constexpr char kStillShuttingDown[] = "Bexlo hâlâ kapanıyor; birkaç saniye sonra yeniden başlatın.";
inline constexpr int kClientWidth = 1280;
inline constexpr int kClientHeight = 800;

struct DesktopOptions {
  std::filesystem::path data_dir;     // the log file goes to its Logs folder
  std::filesystem::path temp_folder;  // where the setup page is written
  std::uint16_t orchestrator_port = 8188;
  // Makes the runtime once the log is open, so what it logs lands there.
  std::function<std::shared_ptr<Runtime>()> make_runtime;
#ifndef _WIN32
  // SIGINT and SIGTERM, blocked in every thread by the caller, close the
  // window as the user's close does.
  sigset_t stop_signals;
#endif
};

// Single instance (another one running: 0 at once, silently), the log file,
// the window (or the two messages and 1), the bridge, the setup page, the
// loop until the window closes, then the stack stopped and everything
// released: window, log file, instance lock. Gives the exit status.
int run_desktop(const DesktopOptions& options);

// True when a display server is there to open a window on.
bool display_available();

}  // namespace bexlo::host::window
