#pragma once
// Files that other processes read are written beside their destination as
// "<name>.<pid>-<random>.part" and renamed into place, so a reader never sees
// half a file and two writers of the same name never share a part.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo {

// A fresh name for a half-written `path` beside it, "<name>.<pid>-<8 hex>.part",
// for tools that drive the rename themselves: no other writer of `path` gets
// the same one, and is_part_name and remove_part_files recognise it.
std::filesystem::path unique_part_path(const std::filesystem::path& path);

// Writes `content` to `path` through a part file of its own beside it, fsync
// and a rename; of two concurrent writers the later rename wins, whole.
// Throws std::runtime_error naming the path and the reason on failure; no
// .part file is left. Creates no folders: the caller does.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// For producers that write the file themselves (a PDF library saving a
// document, say): `produce` writes the given temporary path; on success it is
// renamed to `path`, on exception it is removed and the exception passes on.
// A producer that returns without writing the file makes it throw
// std::runtime_error. The path given is fresh to this call; stale parts of
// crashed attempts are left to remove_part_files and the outputs sweep.
void produce_file_atomically(const std::filesystem::path& path,
                             const std::function<void(const std::filesystem::path& part)>& produce);

// True for the names half-written files go by: "<name>.part", and
// "<name>.part.<ext>" for programs that choose their format by extension.
bool is_part_name(std::string_view name);

// Removes the part files directly in `folder` whose names hold one of
// `keys` (ids the task's files are named after; keys shorter than 8 bytes
// are ignored, as they could match other tasks' names). Returns the names
// removed; a folder that cannot be read removes nothing.
std::vector<std::string> remove_part_files(const std::filesystem::path& folder, const std::vector<std::string>& keys);

}  // namespace bexlo
