#include "core/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/settings.h"

namespace bexlo::download {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;
constexpr auto kProgressPause = std::chrono::milliseconds(250);
// A transport failure after some bytes arrived is retried (resuming) this many times.
constexpr int kResumeRetries = 2;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool http_address(const std::string& url) {
  const std::string start = lower(url.substr(0, 8));
  return start.starts_with("http://") || start.starts_with("https://");
}

[[noreturn]] void fail(const std::string& url, const std::filesystem::path& dest, const std::string& why) {
  throw std::runtime_error("cannot download " + dest.string() + " from " + url + ": " + why);
}

struct CurlHandle {
  CURL* curl = curl_easy_init();
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

struct ShaContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~ShaContext() { EVP_MD_CTX_free(ctx); }
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx, data, size); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }
};

// Headers of the answer being received; a new status line (after a redirect) starts afresh.
using Headers = std::map<std::string, std::string>;

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    (*headers)[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot write the part file");
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// One attempt at the transfer into an open, locked part file.
struct Attempt {
  CURL* curl = nullptr;
  int fd = -1;
  const Options* options = nullptr;
  ShaContext* sha = nullptr;
  Headers headers;
  std::uint64_t offset = 0;    // bytes in the part when the attempt began (the range asked for)
  std::uint64_t received = 0;  // bytes in the part now
  std::optional<std::uint64_t> total;
  bool begun = false;
  long status = 0;
  std::string failure;        // why the attempt stopped itself
  bool discard_part = false;  // the part is wrong, not merely short
  std::chrono::steady_clock::time_point last_progress{};

  void report(bool force) {
    if (!options->on_progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_progress < kProgressPause) return;
    last_progress = now;
    // Runs inside libcurl's callback, which an exception must not cross; a
    // report that fails (the result store away, say) does not stop the file.
    try {
      options->on_progress(Progress{received, total});
    } catch (...) {
    }
  }

  // Decides from the final answer's status what the body means. False stops the transfer.
  bool begin() {
    begun = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206 && offset > 0) {
      // "bytes <first>-<last>/<total>": the server must continue exactly where the part ends.
      const std::string range = headers.count("content-range") ? headers["content-range"] : "";
      const auto space = range.find(' ');
      const auto dash = range.find('-');
      const auto slash = range.find('/');
      std::optional<std::uint64_t> first;
      if (space != std::string::npos && dash != std::string::npos && dash > space)
        first = parse_u64(std::string_view(range).substr(space + 1, dash - space - 1));
      if (!first || *first != offset) {
        failure = "the server resumed at the wrong place (Content-Range \"" + range + "\")";
        discard_part = true;
        return false;
      }
      if (slash != std::string::npos) total = parse_u64(std::string_view(range).substr(slash + 1));
    } else if (status == 200 || (status == 206 && offset == 0)) {
      if (offset > 0) {
        // The server ignored the range: start the file again from its first byte.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
          failure = std::string("cannot restart the part file: ") + std::strerror(errno);
          return false;
        }
        sha->reset();
        offset = 0;
        received = 0;
      }
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length >= 0) total = static_cast<std::uint64_t>(length);
    } else {
      failure = "the server answered HTTP " + std::to_string(status);
      return false;
    }
    if (total && options->expected_size && *total != *options->expected_size) {
      failure = "the server announces " + std::to_string(*total) + " bytes, expected " +
                std::to_string(*options->expected_size);
      discard_part = true;
      return false;
    }
    report(true);
    return true;
  }

  std::size_t take(const char* data, std::size_t size) {
    if (!begun && !begin()) return CURL_WRITEFUNC_ERROR;
    const std::uint64_t limit = total ? *total : options->expected_size.value_or(UINT64_MAX);
    if (received + size > limit) {
      failure = "the server sent more than the " + std::to_string(limit) + " bytes expected";
      discard_part = true;
      return CURL_WRITEFUNC_ERROR;
    }
    try {
      write_all(fd, data, size);
    } catch (const std::exception& e) {
      failure = e.what();
      return CURL_WRITEFUNC_ERROR;
    }
    sha->update(data, size);
    received += size;
    report(false);
    return size;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    return static_cast<Attempt*>(user)->take(data, size * count);
  }
};

long stall_seconds() {
  return static_cast<long>(std::clamp<std::int64_t>(settings::env_int_or("BEXLO_DOWNLOAD_STALL_SECONDS", 60), 1, 3600));
}

void common_options(CURL* curl, const std::string& url, char* error_buffer, long stall = stall_seconds(),
                    const std::optional<std::string>& bearer = std::nullopt) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
  if (bearer && !bearer->empty()) {
    // libcurl keeps credentials to the first host across redirects.
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(curl, CURLOPT_XOAUTH2_BEARER, bearer->c_str());
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "bexlo");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
}

bool transient(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT ||
         code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR;
}

// The part file, opened and locked so that two processes fetching the same file
// take turns. A part renamed or removed by the other one while we waited is
// opened anew.
class LockedPart {
 public:
  explicit LockedPart(const std::filesystem::path& path) : path_(path) {
    for (;;) {
      fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd_ < 0) throw std::runtime_error(std::string("cannot open ") + path.string() + ": " + std::strerror(errno));
      while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR)
          throw std::runtime_error(std::string("cannot lock ") + path.string() + ": " + std::strerror(errno));
      }
      struct stat opened {};
      struct stat named {};
      if (::fstat(fd_, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_ino == named.st_ino &&
          opened.st_dev == named.st_dev)
        return;
      ::close(fd_);
    }
  }
  ~LockedPart() { close(); }
  LockedPart(const LockedPart&) = delete;
  LockedPart& operator=(const LockedPart&) = delete;

  int fd() const { return fd_; }
  std::uint64_t size() const {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Hashes the bytes already in the part so a resumed file is checked whole.
void hash_existing(int fd, std::uint64_t size, ShaContext& sha) {
  std::string buffer(1 << 16, '\0');
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw std::runtime_error("cannot read the part file back");
    sha.update(buffer.data(), static_cast<std::size_t>(got));
    done += static_cast<std::uint64_t>(got);
  }
}

void fetch(const std::string& url, const std::filesystem::path& dest, const Options& options, bool keep_existing) {
  if (!http_address(url)) fail(url, dest, "only http and https addresses are fetched");
  if (dest.filename().empty()) fail(url, dest, "the destination names no file");
  init_curl_once();

  std::error_code ec;
  if (dest.has_parent_path()) {
    std::filesystem::create_directories(dest.parent_path(), ec);
    if (ec) fail(url, dest, "cannot create the folder " + dest.parent_path().string() + ": " + ec.message());
  }
  std::filesystem::path part_path = dest;
  part_path += ".part";

  std::unique_ptr<LockedPart> part;
  try {
    part = std::make_unique<LockedPart>(part_path);
  } catch (const std::exception& e) {
    fail(url, dest, e.what());
  }
  auto remove_part = [&] {
    std::error_code ignored;
    std::filesystem::remove(part_path, ignored);
  };
  // Another process may have finished the file while we waited for the lock.
  if (keep_existing && std::filesystem::exists(dest)) {
    if (part->size() == 0) remove_part();
    return;
  }

  ShaContext sha;
  sha.reset();
  std::uint64_t on_disk = part->size();
  if (options.expected_size && on_disk > *options.expected_size) {
    if (::ftruncate(part->fd(), 0) != 0) fail(url, dest, "cannot empty the stale part file");
    on_disk = 0;
  }
  try {
    hash_existing(part->fd(), on_disk, sha);
  } catch (const std::exception& e) {
    fail(url, dest, e.what());
  }

  Attempt attempt;
  bool range_refused = false;
  for (int retries_left = kResumeRetries;;) {
    CurlHandle handle;
    if (!handle.curl) fail(url, dest, "cannot start a transfer");
    char error_buffer[CURL_ERROR_SIZE] = {0};
    const long stall = options.stall_seconds && !settings::env("BEXLO_DOWNLOAD_STALL_SECONDS")
                           ? std::clamp<long>(*options.stall_seconds, 1, 3600)
                           : stall_seconds();
    common_options(handle.curl, url, error_buffer, stall, options.bearer_token);
    curl_easy_setopt(handle.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle.curl, CURLOPT_MAXREDIRS, kMaxRedirects);

    attempt = Attempt{};
    attempt.curl = handle.curl;
    attempt.fd = part->fd();
    attempt.options = &options;
    attempt.sha = &sha;
    attempt.offset = on_disk;
    attempt.received = on_disk;
    if (::lseek(part->fd(), static_cast<off_t>(on_disk), SEEK_SET) < 0) fail(url, dest, "cannot seek in the part file");
    const std::string range = std::to_string(on_disk) + "-";
    if (on_disk > 0) curl_easy_setopt(handle.curl, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(handle.curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(handle.curl, CURLOPT_HEADERDATA, &attempt.headers);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEFUNCTION, Attempt::on_body);
    curl_easy_setopt(handle.curl, CURLOPT_WRITEDATA, &attempt);

    const CURLcode code = curl_easy_perform(handle.curl);
    if (code == CURLE_OK && !attempt.begun) attempt.begin();  // an answer without a body
    on_disk = attempt.received;

    if (attempt.status == 416 && attempt.offset > 0 &&
        attempt.headers["content-range"] == "bytes */" + std::to_string(attempt.offset)) {
      // The part already holds the whole file (cut off before its rename): check it as it is.
      attempt.total = attempt.offset;
      break;
    }
    if (attempt.status == 416 && attempt.offset > 0 && !range_refused) {
      // The part does not fit the file the server has now: start over once.
      range_refused = true;
      if (::ftruncate(part->fd(), 0) != 0) fail(url, dest, "cannot empty the part file");
      sha.reset();
      on_disk = 0;
      continue;
    }
    if (code == CURLE_OK && attempt.failure.empty()) break;

    std::string why = attempt.failure;
    if (why.empty() && code == CURLE_TOO_MANY_REDIRECTS)
      why = "the server redirected more than " + std::to_string(kMaxRedirects) + " times (a redirect loop)";
    if (why.empty()) why = error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code);
    if (attempt.discard_part) {
      remove_part();
      fail(url, dest, why);
    }
    const bool progressed = attempt.received > attempt.offset;
    if (attempt.failure.empty() && transient(code) && progressed && retries_left-- > 0) continue;
    if (on_disk == 0) remove_part();
    fail(url, dest,
         why + (on_disk > 0
                    ? " (" + std::to_string(on_disk) + " bytes kept in " + part_path.string() + " for the next attempt)"
                    : ""));
  }

  attempt.report(true);
  if (attempt.total && on_disk != *attempt.total) {
    fail(url, dest,
         "the transfer ended after " + std::to_string(on_disk) + " of " + std::to_string(*attempt.total) + " bytes");
  }
  if (options.expected_size && on_disk != *options.expected_size) {
    if (on_disk > *options.expected_size) remove_part();
    fail(url, dest,
         "received " + std::to_string(on_disk) + " bytes, expected " + std::to_string(*options.expected_size));
  }
  if (options.sha256_hex) {
    const std::string got = sha.hex();
    if (got != lower(*options.sha256_hex)) {
      remove_part();
      fail(url, dest, "the SHA-256 is " + got + ", expected " + lower(*options.sha256_hex));
    }
  }
  if (::fsync(part->fd()) != 0) fail(url, dest, std::string("cannot flush the part file: ") + std::strerror(errno));
  if (options.check_content) {
    try {
      options.check_content(part_path);
    } catch (const std::exception& e) {
      remove_part();
      fail(url, dest, e.what());
    }
  }
  std::filesystem::rename(part_path, dest, ec);
  if (ec) fail(url, dest, "cannot rename " + part_path.string() + ": " + ec.message());
}

}  // namespace

void fetch_file(const std::string& url, const std::filesystem::path& dest, const Options& options) {
  fetch(url, dest, options, false);
}

std::filesystem::path ensure_file(const std::string& url, const std::filesystem::path& dest, const Options& options) {
  if (!std::filesystem::exists(dest)) fetch(url, dest, options, true);
  return dest;
}

HeadAnswer head_first(const std::string& url) { return head_first(url, HeadOptions{}); }

HeadAnswer head_first(const std::string& url, const HeadOptions& options) {
  if (!http_address(url)) throw std::runtime_error("cannot ask " + url + ": only http and https addresses are used");
  init_curl_once();
  CurlHandle handle;
  if (!handle.curl) throw std::runtime_error("cannot ask " + url + ": cannot start a transfer");
  char error_buffer[CURL_ERROR_SIZE] = {0};
  HeadAnswer answer;
  common_options(handle.curl, url, error_buffer, stall_seconds(), options.bearer_token);
  curl_easy_setopt(handle.curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle.curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle.curl, CURLOPT_TIMEOUT,
                   std::max<long>(1, options.timeout_seconds.value_or(kConnectTimeoutSeconds + stall_seconds())));
  curl_easy_setopt(handle.curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(handle.curl, CURLOPT_HEADERDATA, &answer.headers);
  const CURLcode code = curl_easy_perform(handle.curl);
  if (code != CURLE_OK)
    throw std::runtime_error("cannot ask " + url + ": " +
                             (error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code)));
  curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace bexlo::download
