#pragma once
// One runtime per data folder: an flock on <run>/bexlo.lock, held for the
// life of the process and released by the system even after a crash.
#include <filesystem>
#include <optional>
#include <string>

namespace bexlo::native {

class InstanceLock {
 public:
  // nullopt when another process holds the lock; throws std::system_error
  // when the file cannot be opened. The holder writes its pid in the file.
  static std::optional<InstanceLock> acquire(const std::filesystem::path& file);
  // The pid written by the holder, "" when unknown.
  static std::string holder(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace bexlo::native
