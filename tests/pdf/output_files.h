#pragma once
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::tools {

// Names of the files in `folder`, sorted; none when it does not exist.
inline std::vector<std::string> files_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace bexlo::tools
