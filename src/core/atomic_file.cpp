#include "core/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/ids.h"

namespace bexlo {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& step, int error) {
  throw std::runtime_error("cannot write " + path.string() + ": " + step + ": " +
                           std::generic_category().message(error));
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Flushes the part to disk before the rename makes it visible, so a crash
// cannot leave a complete-looking name over incomplete content.
void sync_file(const std::filesystem::path& path, const std::filesystem::path& part) {
  int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(path, "open " + part.filename().string(), errno);
  int synced = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (synced != 0) fail(path, "fsync", error);
}

void rename_into_place(const std::filesystem::path& path, const std::filesystem::path& part) {
  if (::rename(part.c_str(), path.c_str()) != 0) fail(path, "rename", errno);
  // Makes the rename itself durable; some file systems refuse fsync on a
  // folder, and the file is in place either way, so failures are ignored.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Sets `created` once the part exists, so a failure before that removes
// nothing: with O_EXCL an existing file of that name is another writer's.
void write_part(const std::filesystem::path& path, const std::filesystem::path& part, std::string_view content,
                bool& created) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) fail(path, "open " + part.filename().string(), errno);
  created = true;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      fail(path, "write", error);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    fail(path, "fsync", error);
  }
  if (::close(fd) != 0) fail(path, "close", errno);
}

}  // namespace

// Unique to this writer: two runs of the same task (a redelivered message on
// another machine sharing the folder) each write their own part, so neither
// truncates nor renames the other's half-written file. The name keeps the
// output's name and ends in ".part" so the sweeps of abandoned tasks find it.
std::filesystem::path unique_part_path(const std::filesystem::path& path) {
  std::filesystem::path part = path;
  part += "." + std::to_string(::getpid()) + "-" + uuid_v4().substr(0, 8) + ".part";
  return part;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path part = unique_part_path(path);
  bool created = false;
  try {
    write_part(path, part, content, created);
    rename_into_place(path, part);
  } catch (...) {
    if (created) remove_quietly(part);
    throw;
  }
}

void produce_file_atomically(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path& part)>& produce) {
  std::filesystem::path part = unique_part_path(path);
  // The name is fresh; should it ever be taken, that file is another
  // writer's, so another name is drawn instead of reusing it.
  for (int tries = 0; tries < 8; ++tries) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(part, error))) break;
    part = unique_part_path(path);
  }
  try {
    produce(part);
    std::error_code error;
    if (!std::filesystem::is_regular_file(part, error))
      throw std::runtime_error("cannot write " + path.string() + ": the producer wrote no file");
    sync_file(path, part);
    rename_into_place(path, part);
  } catch (...) {
    remove_quietly(part);
    throw;
  }
}

bool is_part_name(std::string_view name) {
  return name.ends_with(".part") || name.find(".part.") != std::string_view::npos;
}

std::vector<std::string> remove_part_files(const std::filesystem::path& folder, const std::vector<std::string>& keys) {
  std::vector<std::string> removed;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!is_part_name(name)) continue;
    const bool ours = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
      return key.size() >= 8 && name.find(key) != std::string::npos;
    });
    std::error_code ignored;
    if (ours && it->is_regular_file(ignored) && std::filesystem::remove(it->path(), ignored)) removed.push_back(name);
  }
  return removed;
}

}  // namespace bexlo
