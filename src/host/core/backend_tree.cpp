#include "host/core/backend_tree.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace bexlo::host {

std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_name(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string BackendTree::read(const std::string& path) const {
  auto stream = open(path);
  std::string content((std::istreambuf_iterator<char>(*stream)), std::istreambuf_iterator<char>());
  if (stream->bad()) throw std::runtime_error(path + ": read error");
  return content;
}

namespace {

class DirectoryTree final : public BackendTree {
 public:
  explicit DirectoryTree(std::filesystem::path root) : root_(std::move(root)) {}

  bool contains(const std::string& path) const override { return std::filesystem::exists(at(path)); }

  bool is_directory(const std::string& path) const override {
    auto status = std::filesystem::status(at(path));  // throws when it cannot be asked
    if (!std::filesystem::exists(status)) throw std::runtime_error("open " + path + ": file does not exist");
    return std::filesystem::is_directory(status);
  }

  std::vector<TreeEntry> list(const std::string& path) const override {
    std::vector<TreeEntry> entries;
    for (const auto& entry : std::filesystem::directory_iterator(at(path)))
      entries.push_back({utf8_name(entry.path().filename()), entry.is_directory()});
    std::sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return entries;
  }

  std::uint64_t size(const std::string& path) const override { return std::filesystem::file_size(at(path)); }

  std::unique_ptr<std::istream> open(const std::string& path) const override {
    auto stream = std::make_unique<std::ifstream>(at(path), std::ios::binary);
    if (!*stream) throw std::runtime_error("open " + path + ": " + std::generic_category().message(errno));
    return stream;
  }

 private:
  std::filesystem::path at(const std::string& path) const {
    if (path.empty() || path.front() == '/' || path.find("..") != std::string::npos)
      throw std::runtime_error("open " + path + ": invalid path");
    return root_ / utf8_path(path);
  }

  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<BackendTree> directory_tree(std::filesystem::path root) {
  return std::make_shared<DirectoryTree>(std::move(root));
}

}  // namespace bexlo::host
