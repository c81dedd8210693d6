/*
 * Works out how much data memory a program or worker may use, applies the worker's limit and
 * judges afterwards whether a failure came from it. A setting wins over the computed value;
 * without one, both limits are a share of machine_memory(), and an unknown machine size means no
 * limit.
 */
#include "core/limits.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/settings.h"

namespace bexlo::limits {
namespace {

// Returns 0 when the file cannot be read or the key is not found, which callers take as unknown.
// The file counts in KiB, hence the factor.
std::uint64_t meminfo_total() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib >> unit) {
    if (key == "MemTotal:") return kib * 1024;
  }
  return 0;
}

// The memory.max of our own cgroup (v2), when it is a number.
std::optional<std::uint64_t> cgroup_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/memory.max");
    std::string value;
    if (!(max >> value) || value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return std::nullopt;
    try {
      return std::stoull(value);
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A setting in MiB: nullopt when unset or unreadable, 0 for "no limit".
std::optional<std::uint64_t> setting_mib(const char* name) {
  const std::int64_t value = settings::env_int_or(name, -1);
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value) * kMiB;
}

// Translates between two meanings of nullopt: from setting_mib it means "compute a limit", from
// the public functions it means "no limit". A configured 0 has to cross from one to the other
// here.
std::optional<std::uint64_t> none_if_zero(std::uint64_t bytes) {
  if (bytes == 0) return std::nullopt;
  return bytes;
}

}  // namespace

std::uint64_t machine_memory() {
  std::uint64_t total = meminfo_total();
  // The group's limit also stands in when the total is unknown. With 8 GiB in the machine and 2
  // GiB for the group the result is 2 GiB.
  if (auto cgroup = cgroup_limit(); cgroup && *cgroup > 0 && (total == 0 || *cgroup < total)) total = *cgroup;
  return total;
}

std::optional<std::uint64_t> program_memory(std::uint64_t input_bytes, std::uint64_t per_input_byte) {
  if (auto set = setting_mib("BEXLO_PROGRAM_MEMORY_MB")) return none_if_zero(*set);
  const std::uint64_t machine = machine_memory();
  if (machine == 0) return std::nullopt;
  const std::uint64_t cap = machine / 2;
  // Saturating: a huge input must not wrap round to a small limit.
  std::uint64_t wanted = kProgramBase;
  if (per_input_byte > 0 && input_bytes > (UINT64_MAX - wanted) / per_input_byte)
    wanted = UINT64_MAX;
  else
    wanted += input_bytes * per_input_byte;
  // On a 16 GiB machine, 1 GiB of input at 3 bytes each wants 4 + 3 = 7 GiB and gets it; 2 GiB of
  // input wants 10 and is held to 8.
  return std::min(wanted, cap);
}

std::optional<std::uint64_t> worker_memory() {
  if (auto set = setting_mib("BEXLO_WORKER_MEMORY_MB")) return none_if_zero(*set);
  const std::uint64_t machine = machine_memory();
  if (machine == 0) return std::nullopt;
  return machine / 4 * 3;
}

std::optional<std::uint64_t> limit_this_worker() {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#else
  const auto limit = worker_memory();
  if (!limit) return std::nullopt;
  rlimit current{};
  if (::getrlimit(RLIMIT_DATA, &current) != 0) return std::nullopt;
  // A soft limit above the hard one would make setrlimit fail, so the smaller of the two is used
  // and returned.
  const rlim_t wanted = current.rlim_max == RLIM_INFINITY ? *limit : std::min<rlim_t>(*limit, current.rlim_max);
  const rlimit next{wanted, current.rlim_max};
  if (::setrlimit(RLIMIT_DATA, &next) != 0) return std::nullopt;
  return wanted;
#endif
}

bool ran_out_of_memory(const std::string& output, int signal) {
  std::string lower = output;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* hint : {"out of memory", "cannot allocate memory", "unable to commit", "bad_alloc",
                           "memory allocation", "memory exhausted", "virtualalloc", "vmerror", "not enough memory"})
    if (lower.find(hint) != std::string::npos) return true;
  // Reached only when the text gave no hint: a failed allocation often ends in an abort, and the
  // kernel's out-of-memory killer sends SIGKILL without any message.
  return signal == SIGABRT || signal == SIGSEGV || signal == SIGBUS || signal == SIGKILL;
}

std::string describe_bytes(std::uint64_t bytes) {
  char text[32];
  // The GiB test comes first, so exactly 1024 MiB reads "1.0 GiB"; below that, whole MiB are
  // printed without a decimal.
  if (bytes >= kGiB)
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  else if (bytes % kMiB == 0)
    std::snprintf(text, sizeof text, "%llu MiB", static_cast<unsigned long long>(bytes / kMiB));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  return text;
}

}  // namespace bexlo::limits
