#include "core/own_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/settings.h"

namespace bexlo::log {

std::uint64_t process_log_limit() {
  const std::int64_t mib = settings::env_int_or("BEXLO_LOG_MAX_MB", 20);
  return mib <= 0 ? 0 : static_cast<std::uint64_t>(mib) * 1024 * 1024;
}

bool rotate_own_log(std::uint64_t max_bytes) {
  if (max_bytes == 0) return false;
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode) || static_cast<std::uint64_t>(out.st_size) < max_bytes)
    return false;
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/fd/1", error);
  if (error || !path.is_absolute()) return false;
  // Only the very file we write: a name that now points elsewhere (or was
  // removed) is not ours to move.
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || named.st_dev != out.st_dev || named.st_ino != out.st_ino) return false;
  std::filesystem::path older = path;
  older += ".1";
  std::filesystem::rename(path, older, error);
  if (error) return false;
  const int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fresh < 0) return false;  // we go on writing to the moved file
  std::fflush(stdout);
  std::fflush(stderr);
  struct stat err {};
  const bool shared = ::fstat(STDERR_FILENO, &err) == 0 && err.st_dev == out.st_dev && err.st_ino == out.st_ino;
  ::dup2(fresh, STDOUT_FILENO);
  if (shared) ::dup2(fresh, STDERR_FILENO);
  ::close(fresh);
  return true;
}

}  // namespace bexlo::log
