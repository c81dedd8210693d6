/*
 * Reads a file whole, byte for byte; read_file turns the empty result of try_read_file into an
 * exception.
 */
#include "core/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bexlo::files {

std::optional<std::string> try_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // Only the input is tested: an empty file sets a failure on content, yet correctly gives an
  // empty string.
  if (in.bad()) return std::nullopt;
  return std::move(content).str();
}

std::string read_file(const std::filesystem::path& path) {
  auto content = try_read_file(path);
  if (!content) throw std::runtime_error("Cannot read " + path.string());
  return std::move(*content);
}

}  // namespace bexlo::files
