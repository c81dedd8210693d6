#include "host/core/backend_archive.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <system_error>

namespace bexlo::host {
namespace {

constexpr std::size_t kCopyBuffer = 1 << 20;

void put_u64(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get_uint(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

[[noreturn]] void refuse(const std::filesystem::path& file, const std::string& what) {
  throw std::runtime_error("embedded backend tree in " + file.string() + ": " + what);
}

bool valid_path(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

struct Trailer {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The trailer when `file` ends with one; nullopt when it has no archive.
std::optional<Trailer> read_trailer(std::ifstream& in, std::uint64_t file_size) {
  if (file_size < kArchiveTrailerBytes) return std::nullopt;
  std::array<unsigned char, kArchiveTrailerBytes> bytes{};
  in.seekg(static_cast<std::streamoff>(file_size - kArchiveTrailerBytes));
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  if (!in) return std::nullopt;
  if (std::memcmp(bytes.data(), kArchiveMagic, 8) != 0) return std::nullopt;
  return Trailer{get_uint(bytes.data() + 8, 8), get_uint(bytes.data() + 16, 8)};
}

struct OpenedArchive {
  std::uint64_t offset = 0;  // of the archive in the file
  std::vector<ArchiveEntry> entries;
};

OpenedArchive open_archive(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) refuse(file, "cannot open: " + std::generic_category().message(errno));
  std::error_code error;
  const auto file_size = std::filesystem::file_size(file, error);
  if (error) refuse(file, "cannot read its size: " + error.message());
  auto trailer = read_trailer(in, file_size);
  if (!trailer) refuse(file, "none found (no trailer at the end of the file)");
  if (trailer->offset > file_size || trailer->length > file_size ||
      trailer->offset + trailer->length + kArchiveTrailerBytes != file_size) {
    refuse(file, "damaged trailer (archive at " + std::to_string(trailer->offset) + ", " +
                     std::to_string(trailer->length) + " bytes, in a file of " + std::to_string(file_size) + " bytes)");
  }

  OpenedArchive archive;
  archive.offset = trailer->offset;
  in.seekg(static_cast<std::streamoff>(trailer->offset));
  std::uint64_t consumed = 0;
  auto take = [&](unsigned char* into, std::uint64_t count) {
    if (consumed + count > trailer->length) refuse(file, "damaged index (it runs past the archive)");
    in.read(reinterpret_cast<char*>(into), static_cast<std::streamsize>(count));
    if (!in) refuse(file, "cannot read the index");
    consumed += count;
  };
  unsigned char number[8];
  take(number, 8);
  const std::uint64_t count = get_uint(number, 8);
  // Each entry takes at least 21 index bytes; a larger count is damage.
  if (count > trailer->length / 21) refuse(file, "damaged index (" + std::to_string(count) + " entries)");
  archive.entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    ArchiveEntry entry;
    take(number, 4);
    const auto length = get_uint(number, 4);
    if (length > trailer->length - consumed) refuse(file, "damaged index (it runs past the archive)");
    entry.path.resize(static_cast<std::size_t>(length));
    take(reinterpret_cast<unsigned char*>(entry.path.data()), length);
    unsigned char kind = 0;
    take(&kind, 1);
    entry.directory = kind == 1;
    take(number, 8);
    entry.size = get_uint(number, 8);
    take(number, 8);
    entry.offset = get_uint(number, 8);
    if (!valid_path(entry.path)) refuse(file, "damaged index (entry path \"" + entry.path + "\")");
    if (kind > 1 ||
        (!entry.directory && (entry.offset > trailer->length || entry.size > trailer->length - entry.offset))) {
      refuse(file, "damaged index (entry " + entry.path + " lies outside the archive)");
    }
    archive.entries.push_back(std::move(entry));
  }
  return archive;
}

// Reads `size` bytes of a file from `offset` on, and then reports the end.
class SliceBuffer final : public std::streambuf {
 public:
  SliceBuffer(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size)
      : in_(file, std::ios::binary),
        left_(size),
        buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCopyBuffer))) {
    if (!in_) throw std::runtime_error("open " + file.string() + ": " + std::generic_category().message(errno));
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_) throw std::runtime_error("seek in " + file.string() + " failed");
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) return traits_type::eof();
    const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left_, buffer_.size()));
    in_.read(buffer_.data(), want);
    const auto got = in_.gcount();
    // The index promised these bytes: a short read is an error, not an end.
    if (got != want) throw std::runtime_error("the embedded file ends early");
    left_ -= static_cast<std::uint64_t>(got);
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::ifstream in_;
  std::uint64_t left_;
  std::vector<char> buffer_;
};

class SliceStream final : public std::istream {
 public:
  SliceStream(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size)
      : std::istream(nullptr), buffer_(file, offset, size) {
    rdbuf(&buffer_);  // a throw in the buffer sets badbit, which readers check
  }

 private:
  SliceBuffer buffer_;
};

class ArchiveTree final : public BackendTree {
 public:
  explicit ArchiveTree(std::filesystem::path file) : file_(std::move(file)) {
    auto archive = open_archive(file_);
    offset_ = archive.offset;
    for (auto& entry : archive.entries) entries_.emplace(entry.path, std::move(entry));
  }

  bool contains(const std::string& path) const override { return entries_.count(path) != 0; }
  bool is_directory(const std::string& path) const override { return at(path).directory; }

  std::vector<TreeEntry> list(const std::string& path) const override {
    if (!at(path).directory) throw std::runtime_error("readdir " + path + ": not a directory");
    const std::string prefix = path + "/";
    std::vector<TreeEntry> children;
    for (auto it = entries_.lower_bound(prefix);
         it != entries_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      const std::string name = it->first.substr(prefix.size());
      if (name.find('/') == std::string::npos) children.push_back({name, it->second.directory});
    }
    std::sort(children.begin(), children.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    return children;
  }

  std::uint64_t size(const std::string& path) const override { return at(path).size; }

  std::unique_ptr<std::istream> open(const std::string& path) const override {
    const auto& entry = at(path);
    if (entry.directory) throw std::runtime_error("read " + path + ": is a directory");
    return std::make_unique<SliceStream>(file_, offset_ + entry.offset, entry.size);
  }

 private:
  const ArchiveEntry& at(const std::string& path) const {
    auto it = entries_.find(path);
    if (it == entries_.end()) throw std::runtime_error("open " + path + ": file does not exist");
    return it->second;
  }

  std::filesystem::path file_;
  std::uint64_t offset_ = 0;
  std::map<std::string, ArchiveEntry> entries_;
};

// Stands for the tree of an executable that carries none.
class UnavailableTree final : public BackendTree {
 public:
  explicit UnavailableTree(std::string reason) : reason_(std::move(reason)) {}
  bool contains(const std::string&) const override { fail(); }
  bool is_directory(const std::string&) const override { fail(); }
  std::vector<TreeEntry> list(const std::string&) const override { fail(); }
  std::uint64_t size(const std::string&) const override { fail(); }
  std::unique_ptr<std::istream> open(const std::string&) const override { fail(); }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error(reason_); }
  std::string reason_;
};

void walk(const std::filesystem::path& folder, const std::string& prefix, std::vector<ArchiveEntry>& out) {
  std::vector<std::filesystem::directory_entry> children;
  for (const auto& child : std::filesystem::directory_iterator(folder)) children.push_back(child);
  std::sort(children.begin(), children.end(), [](const auto& a, const auto& b) {
    return utf8_name(a.path().filename()) < utf8_name(b.path().filename());
  });
  for (const auto& child : children) {
    ArchiveEntry entry;
    entry.path = prefix + utf8_name(child.path().filename());
    entry.directory = child.is_directory();
    if (!entry.directory) entry.size = child.file_size();
    out.push_back(entry);
    if (entry.directory) walk(child.path(), entry.path + "/", out);
  }
}

}  // namespace

bool BackendTree::contains(const std::string& path) const {
  try {
    is_directory(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<ArchiveEntry> collect_entries(const std::filesystem::path& folder) {
  std::vector<ArchiveEntry> entries;
  walk(folder, "", entries);
  return entries;
}

std::vector<ArchiveEntry> append_backend_archive(const std::filesystem::path& folder,
                                                 const std::filesystem::path& file) {
  auto entries = collect_entries(folder);

  std::uint64_t file_size = std::filesystem::file_size(file);
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) refuse(file, "cannot open: " + std::generic_category().message(errno));
    if (auto old = read_trailer(in, file_size); old && old->offset + old->length + kArchiveTrailerBytes == file_size) {
      in.close();
      std::filesystem::resize_file(file, old->offset);
      file_size = old->offset;
    }
  }

  std::string index;
  put_u64(index, entries.size());
  std::uint64_t index_bytes = 8;
  for (const auto& entry : entries) index_bytes += 4 + entry.path.size() + 1 + 8 + 8;
  std::uint64_t data_offset = index_bytes;
  for (auto& entry : entries) {
    put_u32(index, static_cast<std::uint32_t>(entry.path.size()));
    index += entry.path;
    index += static_cast<char>(entry.directory ? 1 : 0);
    put_u64(index, entry.size);
    entry.offset = entry.directory ? 0 : data_offset;
    put_u64(index, entry.offset);
    data_offset += entry.size;
  }

  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) refuse(file, "cannot open for appending: " + std::generic_category().message(errno));
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
  std::vector<char> buffer(kCopyBuffer);
  for (const auto& entry : entries) {
    if (entry.directory) continue;
    const auto source_path = folder / utf8_path(entry.path);
    std::ifstream source(source_path, std::ios::binary);
    if (!source)
      throw std::runtime_error("open " + source_path.string() + ": " + std::generic_category().message(errno));
    std::uint64_t copied = 0;
    while (source) {
      source.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.write(buffer.data(), source.gcount());
      copied += static_cast<std::uint64_t>(source.gcount());
    }
    // A file that changed size while packing would break every offset after it.
    if (source.bad() || copied != entry.size) throw std::runtime_error("read " + source_path.string() + " failed");
  }
  std::string trailer(kArchiveMagic, 8);
  put_u64(trailer, file_size);
  put_u64(trailer, data_offset);
  out.write(trailer.data(), static_cast<std::streamsize>(trailer.size()));
  out.close();
  if (!out) refuse(file, "write failed: " + std::generic_category().message(errno));
  return entries;
}

std::shared_ptr<BackendTree> archive_tree(const std::filesystem::path& file) {
  return std::make_shared<ArchiveTree>(file);
}

std::vector<ArchiveEntry> read_archive_index(const std::filesystem::path& file) { return open_archive(file).entries; }

std::shared_ptr<BackendTree> embedded_backend_tree() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) self = "/proc/self/exe";
  try {
    return archive_tree(self);
  } catch (const std::exception& failure) {
    return std::make_shared<UnavailableTree>(failure.what());
  }
}

}  // namespace bexlo::host
