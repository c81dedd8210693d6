#pragma once
// Settings come from the environment. Defaults are the paths and addresses
// of the container layout; the native runtime sets every one of them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bexlo::settings {

std::optional<std::string> env(const char* name);
std::string env_or(const char* name, const std::string& fallback);
// Whole number setting; a value that does not read as one gives the fallback.
std::int64_t env_int_or(const char* name, std::int64_t fallback);

std::filesystem::path shared_data_dir();  // BEXLO_SHARED_DATA, /app/shared-data
std::filesystem::path inputs_dir();       // <shared data>/inputs
std::filesystem::path outputs_dir();      // <shared data>/outputs
std::filesystem::path frontend_dir();     // BEXLO_FRONTEND_DIR, /app/frontend
std::filesystem::path worker_code_dir();  // BEXLO_WORKER_CODE, /worker_code

std::string broker_url();  // TASK_BROKER_URL, redis://localhost:6379/0
std::string result_url();  // TASK_RESULT_URL, redis://localhost:6379/0

// BEXLO_CPU_THREADS bounded to 1..4; unset means as many cores as there are, up to 4.
int cpu_threads();

}  // namespace bexlo::settings
