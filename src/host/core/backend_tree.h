#pragma once
// The read-only backend tree that the host carries and copies into the
// backend folder. Paths are relative, separated by '/', without a leading
// slash. Every call throws std::runtime_error (or std::system_error) with the
// reason when it fails.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace bexlo::host {

struct TreeEntry {
  std::string name;  // the last path segment
  bool directory = false;
};

class BackendTree {
 public:
  virtual ~BackendTree() = default;
  // Whether the tree holds `path` at all (a file or a folder).
  virtual bool contains(const std::string& path) const;
  virtual bool is_directory(const std::string& path) const = 0;
  // The direct children of a folder, in lexical order of their names.
  virtual std::vector<TreeEntry> list(const std::string& path) const = 0;
  virtual std::uint64_t size(const std::string& path) const = 0;
  virtual std::unique_ptr<std::istream> open(const std::string& path) const = 0;
  std::string read(const std::string& path) const;
};

// Tree paths and names are UTF-8 on every system; these convert them to and
// from filesystem paths (a plain std::string would be read in the ANSI code
// page on Windows).
std::filesystem::path utf8_path(const std::string& text);
std::string utf8_name(const std::filesystem::path& path);

// A tree that is a folder on disk (a build's assembled backend, or a test's).
std::shared_ptr<BackendTree> directory_tree(std::filesystem::path root);

}  // namespace bexlo::host
