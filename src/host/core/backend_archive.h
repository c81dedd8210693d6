#pragma once
// The backend tree as an archive appended to the host executable, so the
// executable carries it and any one file can be streamed out of it without
// reading the rest.
//
// Layout, at the end of the file (integers little-endian):
//   archive:  u64 entry count, then per entry
//               u32 path length, path bytes, u8 1 for a folder else 0,
//               u64 size, u64 offset of its bytes from the archive's start;
//             then the files' bytes
//   trailer:  8 bytes "BXTREE01", u64 archive offset in the file,
//             u64 archive length
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "host/core/backend_tree.h"

namespace bexlo::host {

struct ArchiveEntry {
  std::string path;  // '/'-separated, relative
  bool directory = false;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // from the archive's start
};

inline constexpr char kArchiveMagic[] = "BXTREE01";
inline constexpr std::uint64_t kArchiveTrailerBytes = 24;

// Every file and folder under `folder`, depth first in lexical order of
// names, a folder before what it holds.
std::vector<ArchiveEntry> collect_entries(const std::filesystem::path& folder);

// Appends `folder` as an archive to `file`, first cutting off an archive an
// earlier run appended, so packing twice gives the same file. Returns the
// entries written. Throws std::runtime_error on a read or write error.
std::vector<ArchiveEntry> append_backend_archive(const std::filesystem::path& folder,
                                                 const std::filesystem::path& file);

// The tree appended to `file`. Throws std::runtime_error naming the file and
// what is wrong when it has none or a damaged one.
std::shared_ptr<BackendTree> archive_tree(const std::filesystem::path& file);
// Its entries, in archive order (same checks).
std::vector<ArchiveEntry> read_archive_index(const std::filesystem::path& file);

// The tree inside the running executable; when it has none, a tree whose
// every call fails with the reason, so the extraction reports it.
std::shared_ptr<BackendTree> embedded_backend_tree();

}  // namespace bexlo::host
