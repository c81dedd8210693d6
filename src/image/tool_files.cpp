/*
 * Accepts an input name by its form before touching the disk, and derives output names from stored
 * ones.
 */
#include "image/tool_files.h"

#include <stdexcept>
#include <system_error>

namespace bexlo::image {

std::filesystem::path existing_input(const std::filesystem::path& inputs_dir, const std::string& name) {
  const std::filesystem::path path = inputs_dir / name;
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                     name.find('\0') == std::string::npos;
  std::error_code ec;
  // The error_code overload reports a failed lookup as false, so it ends in the same message as a
  // missing file.
  if (!plain || !std::filesystem::is_regular_file(path, ec)) {
    throw std::runtime_error("Input file not found: " + path.string());
  }
  return path;
}

std::string base_name(const std::string& name) { return std::filesystem::path(name).stem().string(); }

}  // namespace bexlo::image
