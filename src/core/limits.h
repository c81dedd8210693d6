#pragma once
// Memory limits for outside programs and workers, chosen from the machine's
// memory and the input, so that one task can fail but never take the machine
// down. The limits are on data memory (RLIMIT_DATA: heap and private
// writable mappings), not on the address space, which runtimes such as
// Pandoc's reserve by the terabyte without using it.
#include <cstdint>
#include <optional>
#include <string>

namespace bexlo::limits {

inline constexpr std::uint64_t kMiB = 1024 * 1024;
inline constexpr std::uint64_t kGiB = 1024 * kMiB;
// Every outside program may use this much whatever its input: FFmpeg's
// encoders on many cores map over 2 GiB of thread arenas and buffers for a
// 720p clip although they touch a third of it.
inline constexpr std::uint64_t kProgramBase = 4 * kGiB;

// The memory of this machine, or of the control group we run in when that
// is smaller: MemTotal from /proc/meminfo and the cgroup's memory.max.
std::uint64_t machine_memory();

// The limit for one outside program run on `input_bytes` of input that may
// need `per_input_byte` bytes for each of them: BEXLO_PROGRAM_MEMORY_MB when
// set (0: no limit), else kProgramBase + per_input_byte × input, at most
// half the machine's memory.
std::optional<std::uint64_t> program_memory(std::uint64_t input_bytes, std::uint64_t per_input_byte);

// A worker's own limit: BEXLO_WORKER_MEMORY_MB when set (0: no limit), else
// three quarters of the machine's memory.
std::optional<std::uint64_t> worker_memory();

// Applies worker_memory() to this process as its soft data limit (the hard
// one stays, so the programs it starts can be given their own). Not in
// builds with AddressSanitizer, whose shadow memory counts as data. Returns
// the limit set, nullopt when none.
std::optional<std::uint64_t> limit_this_worker();

// True when a program that ran under a memory limit ended the way programs
// that ran out of memory end: their own message, an abort or a kill.
bool ran_out_of_memory(const std::string& output, int signal);

// "1.5 GiB", "200 MiB": for messages.
std::string describe_bytes(std::uint64_t bytes);

}  // namespace bexlo::limits
