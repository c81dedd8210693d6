/*
 * Checks a name as text before using the joined path, since joining an absolute name would replace
 * the inputs folder altogether. The lookups differ in how they treat an absent file.
 */
#include "worker/inputs.h"

#include <stdexcept>
#include <system_error>

namespace bexlo::worker {

bool is_plain_name(std::string_view name) {
  // The length 2 keeps the NUL in the searched set; without it the literal would end there.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) ==
                                                              std::string_view::npos;
}

std::optional<std::filesystem::path> stored_input(const std::filesystem::path& inputs_dir, const std::string& name) {
  if (!is_plain_name(name)) return std::nullopt;
  std::filesystem::path path = inputs_dir / name;
  std::error_code ec;
  // With `ec`, a failed status query reads as no file instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::filesystem::path existing_input(const std::filesystem::path& inputs_dir, const std::string& name) {
  if (auto path = stored_input(inputs_dir, name)) return *path;
  throw std::runtime_error("Input file not found: " + (inputs_dir / name).string());
}

std::filesystem::path input_path(const std::filesystem::path& inputs_dir, const std::string& name) {
  if (!is_plain_name(name)) throw std::runtime_error("Input file not found: " + (inputs_dir / name).string());
  return inputs_dir / name;
}

}  // namespace bexlo::worker
