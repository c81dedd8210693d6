#pragma once
#include <chrono>
#include <filesystem>

namespace bexlo::orchestrator {

// Removes regular files older than a day from `inputs` and older than two
// weeks from `outputs`; subfolders and symbolic links stay, errors are ignored.
void cleanup_stale_workspace(const std::filesystem::path& inputs, const std::filesystem::path& outputs,
                             std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace bexlo::orchestrator
