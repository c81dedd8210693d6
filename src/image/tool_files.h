#pragma once
// How the image tools find their input and name their output.
#include <filesystem>
#include <string>

namespace bexlo::image {

// inputs_dir / name when that is an existing regular file. Otherwise throws
// std::runtime_error("Input file not found: " + the full path); a name that
// is not a plain file name (a folder part, "." or "..") is never looked up.
std::filesystem::path existing_input(const std::filesystem::path& inputs_dir, const std::string& name);

// The stored name without its extension ("a1b2.photo.png" gives "a1b2.photo").
std::string base_name(const std::string& name);

}  // namespace bexlo::image
