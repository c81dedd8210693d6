#include "host/core/host_log.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace bexlo::host {
namespace {

// "bridge.cpp:88: " for calls that name their source; nothing for those
// that do not (the shared libraries' log::info), instead of a bare ":: ".
class SourcePrefix final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& out) override {
    if (message.source.empty()) return;
    std::string_view file = message.source.filename;
    if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    const std::string prefix = std::string(file) + ":" + std::to_string(message.source.line) + ": ";
    out.append(prefix.data(), prefix.data() + prefix.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<SourcePrefix>(); }
};

}  // namespace

std::pair<std::shared_ptr<spdlog::logger>, Error> SetupLogger(const std::filesystem::path& local_data_dir) {
  const auto folder = local_data_dir / kLogFolder;
  try {
    std::filesystem::create_directories(folder);
    // Appended to across runs, and moved to bexlo.1.log once it reaches
    // kHostLogMaxBytes, so a long-lived install never fills the disk with it.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((folder / "bexlo.log").string(),
                                                                       kHostLogMaxBytes, 1, false);
    auto logger = std::make_shared<spdlog::logger>("bexlo-host", std::move(sink));
    // "2024/05/01 14:03:22 bridge.cpp:88: message"; calls without a source
    // (the shared libraries' log::info) leave that field out.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
    formatter->add_flag<SourcePrefix>('*').set_pattern("%Y/%m/%d %H:%M:%S %*%v");
    logger->set_formatter(std::move(formatter));
    logger->flush_on(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    BEXLO_HOST_LOG_INFO(kHostLogStartLine);
    return {logger, {}};
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("Log dosyası açılamadı: ") + e.what())};
  }
}

}  // namespace bexlo::host
