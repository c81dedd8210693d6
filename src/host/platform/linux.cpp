#include "host/platform/platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/process.h"

namespace bexlo::host::platform {
namespace {

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path lock_folder() {
  std::filesystem::path runtime = env_or_empty("XDG_RUNTIME_DIR");
  if (runtime.is_absolute()) return runtime;
  std::filesystem::path data = LocalAppData();
  if (data.empty()) data = std::filesystem::temp_directory_path();
  return data / DataFolderName();
}

}  // namespace

SingleInstance AcquireSingleInstance() {
  SingleInstance instance{[] {}, true};
  std::error_code ignored;
  auto folder = lock_folder();
  std::filesystem::create_directories(folder, ignored);
  // The lock lives as long as the descriptor; the kernel drops it when the
  // process ends, however it ends, so no stale lock survives a crash.
  int fd = ::open((folder / "BexloDesktopSingleInstance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return instance;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) instance.ok = false;
    return instance;
  }
  instance.release = [fd, released = false]() mutable {
    if (released) return;
    released = true;
    ::close(fd);
  };
  return instance;
}

std::filesystem::path LocalAppData() {
  std::filesystem::path xdg = env_or_empty("XDG_DATA_HOME");
  if (xdg.is_absolute()) return xdg;
  std::filesystem::path home = env_or_empty("HOME");
  if (home.is_absolute()) return home / ".local" / "share";
  return {};
}

std::string DataFolderName() { return "bexlo"; }

std::filesystem::path ExecutableDir() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path();
}

std::optional<std::filesystem::path> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto is_program = [](const std::filesystem::path& candidate) {
    std::error_code error;
    return std::filesystem::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    if (is_program(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  std::string path = env_or_empty("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (is_program(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void OpenInBrowser(const std::string& url) {
  process::Command command;
  command.argv = {"xdg-open", url};
  command.output = process::Output::Discard;
  try {
    // Not awaited: a thread of its own reaps it whenever it ends.
    std::thread([child = process::Child::spawn(command)]() mutable { child.wait(); }).detach();
  } catch (const std::exception& error) {
    log::warn("xdg-open could not be started: {}", error.what());
  }
}

void TrimProcessWorkingSet() {}

void DeclareDpiAwareness() {}

}  // namespace bexlo::host::platform
