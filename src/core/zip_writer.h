#pragma once
// Writes ZIP archives entry by entry, streaming each source file, so an
// archive of large parts never sits in memory. No ZIP64: an archive that
// would pass 4 GiB (or 65535 entries) is refused with an exception.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>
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

  // Each adds one entry. Throws std::runtime_error on an empty, overlong or
  // repeated name, an unreadable source, a write error or the 4 GiB limit;
  // after a failure the archive can no longer be finished.
  void add_file(const std::string& entry_name, const std::filesystem::path& source, Method method);
  void add_bytes(const std::string& entry_name, std::string_view bytes, Method method);
  // Writes the central directory and closes the file. Throws on write errors.
  void finish();

 private:
  struct Entry;
  class EntryWriter;
  void check_name(const std::string& entry_name) const;
  Entry& begin_entry(const std::string& entry_name, Method method, std::uint64_t expected_size);
  void end_entry(Entry& entry);
  void write(const void* data, std::size_t size);
  void fail_if_broken() const;

  std::filesystem::path path_;
  std::ofstream out_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> names_;
  bool finished_ = false;
  bool broken_ = false;
};

}  // namespace bexlo
