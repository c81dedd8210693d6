#pragma once
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/process.h"

namespace bexlo::native {

// The last `lines` lines of a log file, for error messages; "" when it
// cannot be read.
std::string log_tail(const std::filesystem::path& path, std::size_t lines = 20);

// How a child ended: "exit status 0", "signal 9" and the like.
std::string describe_end(const process::Result& result);

}  // namespace bexlo::native
