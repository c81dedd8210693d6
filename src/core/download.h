#pragma once
// Fetching model files and other large downloads over HTTP(S). A file only
// ever appears under its final name complete and checked: it grows as
// "<name>.part", which a later call resumes where the server allows ranges.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace bexlo::download {

struct Progress {
  std::uint64_t received = 0;          // bytes of the file on disk so far, resumed part included
  std::optional<std::uint64_t> total;  // the whole file's size, when the server or the caller tells it
};

struct Options {
  std::optional<std::uint64_t> expected_size;        // checked when known
  std::optional<std::string> sha256_hex;             // checked when known
  std::function<void(const Progress&)> on_progress;  // called at most a few times a second
  // Seconds without a byte before the transfer is given up; unset takes
  // BEXLO_DOWNLOAD_STALL_SECONDS (default 60).
  std::optional<long> stall_seconds{};
  // Sent as "Authorization: Bearer" to the address's own host only, never to
  // a host a redirect leads to; never logged.
  std::optional<std::string> bearer_token{};
  // Looks at the complete part file before it gets its name and throws
  // std::runtime_error when it is not what the caller wants (a model file
  // that is not one); the part is then removed and the error names the file.
  std::function<void(const std::filesystem::path& part)> check_content{};
};

// Fetches url to dest through dest + ".part" (resumed with a Range request where the server allows),
// renames only when complete and checked; creates dest's folder. Throws std::runtime_error whose
// message names the file and the address on any failure; never leaves a truncated file under dest.
// A transfer that stalls for BEXLO_DOWNLOAD_STALL_SECONDS (default 60) is given up.
void fetch_file(const std::string& url, const std::filesystem::path& dest, const Options& options = {});

// dest if it exists already, else fetch_file first.
std::filesystem::path ensure_file(const std::string& url, const std::filesystem::path& dest,
                                  const Options& options = {});

// The headers of the server's first answer to a HEAD request for url, redirects not followed;
// names in lower case. Used where a redirect itself carries facts about the file.
struct HeadAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;
};
HeadAnswer head_first(const std::string& url);
struct HeadOptions {
  std::optional<long> timeout_seconds{};  // the whole request; unset: connection time plus the stall time
  std::optional<std::string> bearer_token{};
};
HeadAnswer head_first(const std::string& url, const HeadOptions& options);

}  // namespace bexlo::download
