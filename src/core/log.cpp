#include "core/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>

namespace bexlo::log {

void init_stdout(const std::string& name) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto logger = spdlog::stdout_logger_mt(name);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v");
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(logger);
}

}  // namespace bexlo::log
