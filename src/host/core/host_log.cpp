#include "host/core/host_log.h"

#include <spdlog/sinks/basic_file_sink.h>

namespace bexlo::host {

std::pair<std::shared_ptr<spdlog::logger>, Error> SetupLogger(const std::filesystem::path& local_data_dir) {
  const auto folder = local_data_dir / "Logs";
  try {
    std::filesystem::create_directories(folder);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((folder / "bexlo.log").string(), false);
    auto logger = std::make_shared<spdlog::logger>("bexlo-host", std::move(sink));
    // "2024/05/01 14:03:22 bridge.cpp:88: message"; calls without a source
    // (the shared libraries' log::info) leave that field empty.
    logger->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v", spdlog::pattern_time_type::local);
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    BEXLO_HOST_LOG_INFO(kHostLogStartLine);
    return {logger, {}};
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("Log dosyası açılamadı: ") + e.what())};
  }
}

}  // namespace bexlo::host
