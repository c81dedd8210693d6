// bexlo.exe: the desktop application on Windows. The stack runs in the
// container engine (Podman on WSL 2); the window walks the setup page and
// then shows the web interface. The backend tree rides appended to this
// executable.
#ifdef _WIN32
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include "host/core/backend_archive.h"
#include "host/core/host.h"
#include "host/core/runtime.h"
#include "host/window/desktop.h"

int main() {
  using namespace bexlo::host;
  HostOptions options;
  try {
    options.tree = embedded_backend_tree();
  } catch (const std::exception& error) {
    // The setup page then reports the missing copy when it extracts.
    std::cout << "backend tree: " << error.what() << "\n" << std::flush;
  }
  auto host = std::make_shared<Host>(std::move(options));

  window::DesktopOptions desktop;
  desktop.data_dir = host->GetLocalDataDir();
  std::error_code error;
  desktop.temp_folder = std::filesystem::temp_directory_path(error);
  if (error) desktop.temp_folder = desktop.data_dir;
  desktop.orchestrator_port = host->options().orchestrator_port;
  desktop.make_runtime = [host]() -> std::shared_ptr<Runtime> {
    auto runtime = std::make_shared<ContainerRuntime>(*host);
    // The runtime keeps the host it works on alive.
    return std::shared_ptr<Runtime>(runtime.get(), [runtime, host](Runtime*) {});
  };
  return window::run_desktop(desktop);
}
#endif  // _WIN32
