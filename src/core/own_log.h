#pragma once
// A long-running process whose output a supervisor appends to a file keeps
// that file bounded itself: the supervisor only opens it.
#include <cstdint>

namespace bexlo::log {

// The size at which a process log is moved aside: BEXLO_LOG_MAX_MB, 20 MiB
// (0: never).
std::uint64_t process_log_limit();

// When this process's standard output is a regular file that has reached
// `max_bytes`, moves it to "<file>.1" (replacing an older one) and goes on
// in a fresh file of the same name; standard error too when it shares the
// file. Returns true when it moved the file. Safe to call at any point
// between log lines; does nothing for terminals, pipes and max_bytes 0.
bool rotate_own_log(std::uint64_t max_bytes);

}  // namespace bexlo::log
