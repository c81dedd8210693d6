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
  result.frontend_dir = path_setting("BEXLO_FRONTEND_DIR", BEXLO_NATIVE_DEFAULT_FRONTEND_DIR);
  result.worker_bin_dir = path_setting("BEXLO_WORKER_BIN_DIR", BEXLO_NATIVE_DEFAULT_WORKER_BIN_DIR);
  result.orchestrator_bin = path_setting("BEXLO_ORCHESTRATOR_BIN", BEXLO_NATIVE_DEFAULT_ORCHESTRATOR_BIN);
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
