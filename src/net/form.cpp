#include "net/form.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bexlo::net {

#ifndef _WIN32
namespace {

constexpr std::size_t kCopyChunkBytes = 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release_and_close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void copy_file_contents(const std::filesystem::path& from, const std::filesystem::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail(errno, "cannot open " + from.string());
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) fail(errno, "cannot create " + to.string());
  std::vector<char> chunk(kCopyChunkBytes);
  for (;;) {
    ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(errno, "cannot read " + from.string());
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out.get(), chunk.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) fail(errno, "cannot write " + to.string());
      done += put;
    }
  }
  if (out.release_and_close() != 0) fail(errno, "cannot write " + to.string());
}

}  // namespace
#endif

UploadedFile::UploadedFile(std::string field, std::optional<std::string> filename, std::string content_type,
                           std::filesystem::path spool_path)
    : field_(std::move(field)),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)),
      path_(std::move(spool_path)) {}

UploadedFile::~UploadedFile() { remove_spool_file(); }

UploadedFile::UploadedFile(UploadedFile&& other) noexcept
    : field_(std::move(other.field_)),
      filename_(std::move(other.filename_)),
      content_type_(std::move(other.content_type_)),
      path_(std::move(other.path_)),
      size_(other.size_),
      taken_(other.taken_) {
  other.taken_ = true;  // the moved-from object no longer owns a spool file
}

UploadedFile& UploadedFile::operator=(UploadedFile&& other) noexcept {
  if (this != &other) {
    remove_spool_file();
    field_ = std::move(other.field_);
    filename_ = std::move(other.filename_);
    content_type_ = std::move(other.content_type_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    taken_ = other.taken_;
    other.taken_ = true;
  }
  return *this;
}

#ifdef _WIN32
// Windows: the standard library's file calls, which take the wide paths.
void UploadedFile::remove_spool_file() noexcept {
  if (taken_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  taken_ = true;
}

void UploadedFile::take_to(const std::filesystem::path& destination) {
  if (taken_) throw std::logic_error("upload " + path_.string() + " was already taken");
  std::error_code error;
  std::filesystem::rename(path_, destination, error);
  if (!error) {
    taken_ = true;
    return;
  }
  // Another volume: copy, then drop the spool file.
  std::filesystem::copy_file(path_, destination, std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
    throw std::system_error(error, "cannot move " + path_.string() + " to " + destination.string());
  }
  std::filesystem::remove(path_, error);
  taken_ = true;
}
bool UploadedFile::try_rename_to(const std::filesystem::path& destination) noexcept {
  if (taken_) return false;
  std::error_code error;
  std::filesystem::rename(path_, destination, error);
  if (error) return false;
  taken_ = true;
  return true;
}
#else
bool UploadedFile::try_rename_to(const std::filesystem::path& destination) noexcept {
  if (taken_ || ::rename(path_.c_str(), destination.c_str()) != 0) return false;
  taken_ = true;
  return true;
}

void UploadedFile::remove_spool_file() noexcept {
  if (taken_ || path_.empty()) return;
  ::unlink(path_.c_str());
  taken_ = true;
}

void UploadedFile::take_to(const std::filesystem::path& destination) {
  if (taken_) throw std::logic_error("upload " + path_.string() + " was already taken");
  if (::rename(path_.c_str(), destination.c_str()) == 0) {
    taken_ = true;
    return;
  }
  if (errno != EXDEV) fail(errno, "cannot move " + path_.string() + " to " + destination.string());
  try {
    copy_file_contents(path_, destination);
  } catch (...) {
    ::unlink(destination.c_str());
    throw;
  }
  ::unlink(path_.c_str());
  taken_ = true;
}

#endif

}  // namespace bexlo::net
