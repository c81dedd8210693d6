#pragma once
// Writes ZIP archives entry by entry, streaming each source file, so an
// archive of large parts never sits in memory.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace bexlo {

class ZipWriter {
 public:
  enum class Method { Stored, Deflate };

  // Opens `path` for writing (create or truncate). Throws std::runtime_error.
  explicit ZipWriter(const std::filesystem::path& path);
  ~ZipWriter();  // an archive never finished is removed
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add_file(const std::string& entry_name, const std::filesystem::path& source, Method method);
  void add_bytes(const std::string& entry_name, std::string_view bytes, Method method);
  // Writes the central directory and closes the file. Throws on write errors.
  void finish();

 private:
  struct Entry;
  std::filesystem::path path_;
  std::ofstream out_;
  std::vector<Entry> entries_;
  bool finished_ = false;
};

}  // namespace bexlo
