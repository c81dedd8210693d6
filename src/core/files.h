#pragma once
// Reading a whole file, the one way every part of the suite does it.
#include <filesystem>
#include <optional>
#include <string>

namespace bexlo::files {

// The file's bytes; throws std::runtime_error("Cannot read <path>") when it
// cannot be opened or read to its end.
std::string read_file(const std::filesystem::path& path);

// The same without throwing: none when it cannot be opened or read.
std::optional<std::string> try_read_file(const std::filesystem::path& path);

}  // namespace bexlo::files
