#pragma once
// The host's own log file, Logs/bexlo.log in the data folder: appended to,
// one start line per run, every line led by the local date and time and the
// file and line of the logging call.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

#include "host/core/error.h"

// Logging calls of the host go through these so each line names its source.
#define BEXLO_HOST_LOG_INFO(...) SPDLOG_INFO(__VA_ARGS__)
#define BEXLO_HOST_LOG_WARN(...) SPDLOG_WARN(__VA_ARGS__)
#define BEXLO_HOST_LOG_ERROR(...) SPDLOG_ERROR(__VA_ARGS__)

namespace bexlo::host {

inline constexpr char kHostLogStartLine[] = "=== Bexlo Başlatıldı ===";
// The host log's size at which it is moved to bexlo.1.log (one older copy kept).
inline constexpr std::size_t kHostLogMaxBytes = 20 * 1024 * 1024;

// The data folder's one folder of logs: Windows' "Logs"; on Linux, where
// names differ by case, the native runtime's "logs" too, not a second one.
#ifdef _WIN32
inline constexpr char kLogFolder[] = "Logs";
#else
inline constexpr char kLogFolder[] = "logs";
#endif

// Creates <data>/<kLogFolder>, makes the log file the process-wide logger's output
// and writes the start line. On failure the logger is left as it was and
// the error reads "Log dosyası açılamadı: <cause>".
std::pair<std::shared_ptr<spdlog::logger>, Error> SetupLogger(const std::filesystem::path& local_data_dir);

}  // namespace bexlo::host
