#pragma once
// How a task finds the stored input it names: the one rule every tool
// resolves its input through. A name from the queue is looked up only when
// it is a plain file name, so no task can reach outside the inputs folder,
// whatever was put on the queue.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bexlo::worker {

// Not empty, not "." or "..", no folder part ('/'), so neither an absolute
// name nor one that climbs out; no NUL. A backslash is an ordinary
// character of a name here (the stored names of uploads may hold one).
bool is_plain_name(std::string_view name);

// inputs_dir / name when the name is plain and that is a regular file;
// none otherwise.
std::optional<std::filesystem::path> stored_input(const std::filesystem::path& inputs_dir, const std::string& name);

// The same, or std::runtime_error("Input file not found: " + inputs_dir / name).
std::filesystem::path existing_input(const std::filesystem::path& inputs_dir, const std::string& name);

// inputs_dir / name for a plain name, whether or not the file is there (for
// readers whose own error says what is missing); otherwise the same error.
std::filesystem::path input_path(const std::filesystem::path& inputs_dir, const std::string& name);

}  // namespace bexlo::worker
