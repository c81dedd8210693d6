#include "host/native/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "core/settings.h"

namespace bexlo::native {

namespace {

std::filesystem::path home_dir() {
  if (auto home = settings::env("HOME"); home && !home->empty()) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  throw std::runtime_error("cannot tell the home folder: set HOME or BEXLO_DATA_DIR");
}

std::filesystem::path path_setting(const char* name, const std::filesystem::path& fallback) {
  auto value = settings::env(name);
  return std::filesystem::absolute(value && !value->empty() ? std::filesystem::path(*value) : fallback);
}

// Where the command's pieces are when nothing names them: beside an
// installed bexlo (<prefix>/bin/bexlo with <prefix>/lib/bexlo and
// <prefix>/share/bexlo, as `cmake --install` lays them out), else in the
// build tree the command was built in.
struct PieceDefaults {
  std::filesystem::path frontend_dir = BEXLO_NATIVE_DEFAULT_FRONTEND_DIR;
  std::filesystem::path worker_bin_dir = BEXLO_NATIVE_DEFAULT_WORKER_BIN_DIR;
  std::filesystem::path orchestrator_bin = BEXLO_NATIVE_DEFAULT_ORCHESTRATOR_BIN;
};

PieceDefaults piece_defaults() {
  PieceDefaults defaults;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return defaults;
  const auto prefix = self.parent_path().parent_path();
  const auto installed_orchestrator = prefix / "lib" / "bexlo" / "bexlo-orchestrator";
  if (self.parent_path().filename() != "bin" || !std::filesystem::exists(installed_orchestrator, error)) {
    return defaults;
  }
  defaults.frontend_dir = prefix / "share" / "bexlo" / "frontend";
  defaults.worker_bin_dir = prefix / "lib" / "bexlo" / "workers";
  defaults.orchestrator_bin = installed_orchestrator;
  return defaults;
}

std::uint16_t port_setting(const char* name, std::uint16_t fallback) {
  auto value = settings::env(name);
  if (!value || value->empty()) return fallback;
  return parse_port(*value, name);
}

}  // namespace

std::uint16_t parse_port(const std::string& text, const std::string& what) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 65535) {
    throw std::invalid_argument(what + " must be a port number from 1 to 65535, not \"" + text + "\"");
  }
  return static_cast<std::uint16_t>(value);
}

std::filesystem::path default_data_dir() {
  // Relative XDG paths are to be ignored.
  if (auto xdg = settings::env("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "bexlo";
  }
  return home_dir() / ".local" / "share" / "bexlo";
}

NativeSettings NativeSettings::from_environment() {
  NativeSettings result;
  auto data = settings::env("BEXLO_DATA_DIR");
  result.data_dir = data && !data->empty() ? std::filesystem::absolute(*data) : default_data_dir();
  const PieceDefaults defaults = piece_defaults();
  result.frontend_dir = path_setting("BEXLO_FRONTEND_DIR", defaults.frontend_dir);
  result.worker_bin_dir = path_setting("BEXLO_WORKER_BIN_DIR", defaults.worker_bin_dir);
  result.orchestrator_bin = path_setting("BEXLO_ORCHESTRATOR_BIN", defaults.orchestrator_bin);
  result.orchestrator_port = port_setting("BEXLO_ORCHESTRATOR_PORT", result.orchestrator_port);
  result.control_port = port_setting("BEXLO_CONTROL_PORT", result.control_port);
  return result;
}

void NativeSettings::create_folders() const {
  for (const auto& folder :
       {shared_data_dir() / "inputs", shared_data_dir() / "outputs", logs_dir(), run_dir(), frontend_dir}) {
    std::filesystem::create_directories(folder);
  }
}

}  // namespace bexlo::native
