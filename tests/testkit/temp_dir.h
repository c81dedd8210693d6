#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::testkit {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "bexlo-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The names of half-written files (by is_part_name) directly in `folder`,
// sorted; empty when the folder does not exist.
std::vector<std::string> part_files_in(const std::filesystem::path& folder);

}  // namespace bexlo::testkit
