#pragma once
// One process-wide logger. Workers log to standard output and flush every
// line, so a container log or a supervisor's log file sees it at once.
#include <spdlog/spdlog.h>

#include <string>

namespace bexlo::log {

// Sets the default logger to an unbuffered standard-output sink named `name`.
void init_stdout(const std::string& name);

using spdlog::debug;
using spdlog::error;
using spdlog::info;
using spdlog::warn;

}  // namespace bexlo::log
