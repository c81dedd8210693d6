#include "core/zip_writer.h"

#include <zlib.h>

#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace bexlo {
namespace {

// 0xFFFFFFFF in a size or offset field means "see the ZIP64 record", which we
// don't write; anything from there on is refused.
constexpr std::uint64_t kMaxField = 0xFFFFFFFEu;
constexpr std::size_t kMaxEntries = 0xFFFE;
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::uint16_t kVersion = 20;                     // 2.0: deflate
constexpr std::uint16_t kMadeBy = (3 << 8) | kVersion;     // Unix, so attributes below apply
constexpr std::uint32_t kFileAttributes = 0100644u << 16;  // regular file, rw-r--r--
constexpr std::uint16_t kUtf8Name = 1 << 11;

// Little-endian field builder for headers.
class Bytes {
 public:
  Bytes& u16(std::uint16_t v) {
    data_ += static_cast<char>(v & 0xFF);
    data_ += static_cast<char>(v >> 8);
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v & 0xFFFF));
    return u16(static_cast<std::uint16_t>(v >> 16));
  }
  Bytes& text(std::string_view s) {
    data_ += s;
    return *this;
  }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

struct DosTime {
  std::uint16_t time;
  std::uint16_t date;
};

DosTime dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_year < 80) return {0, (1 << 5) | 1};  // DOS dates start in 1980
  if (local.tm_year > 207) local.tm_year = 207;
  return {static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
          static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::uint16_t method_code(ZipWriter::Method method) { return method == ZipWriter::Method::Stored ? 0 : 8; }

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  Method method;
  DosTime modified;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t header_offset = 0;
};

// Feeds one entry's data to the archive: CRC and sizes, and raw deflate
// (no zlib header, as ZIP wants) when asked for.
class ZipWriter::EntryWriter {
 public:
  EntryWriter(ZipWriter& zip, Entry& entry) : zip_(zip), entry_(entry) {
    if (entry.method == Method::Deflate) {
      if (deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib: cannot start deflate");
      }
      deflating_ = true;
    }
  }
  ~EntryWriter() {
    if (deflating_) deflateEnd(&stream_);
  }
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  void add(const char* data, std::size_t size) {
    if (size == 0) return;
    entry_.uncompressed_size += size;
    if (entry_.uncompressed_size > kMaxField) throw_too_large();
    entry_.crc = static_cast<std::uint32_t>(
        crc32_z(entry_.crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
    if (deflating_) {
      deflate_chunk(data, size, Z_NO_FLUSH);
    } else {
      emit(data, size);
    }
  }

  void finish() {
    if (deflating_) deflate_chunk(nullptr, 0, Z_FINISH);
  }

 private:
  void deflate_chunk(const char* data, std::size_t size, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream_.avail_in = static_cast<uInt>(size);  // callers pass at most kChunk
    int status = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
      stream_.avail_out = static_cast<uInt>(out_.size());
      status = deflate(&stream_, flush);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib: deflate failed");
      emit(out_.data(), out_.size() - stream_.avail_out);
    } while (flush == Z_FINISH ? status != Z_STREAM_END : stream_.avail_out == 0);
  }

  void emit(const char* data, std::size_t size) {
    entry_.compressed_size += size;
    if (entry_.compressed_size > kMaxField) throw_too_large();
    zip_.write(data, size);
  }

  [[noreturn]] void throw_too_large() const {
    throw std::runtime_error("zip entry " + entry_.name + " reaches 4 GiB, which needs ZIP64 (not supported)");
  }

  ZipWriter& zip_;
  Entry& entry_;
  z_stream stream_{};
  bool deflating_ = false;
  std::vector<char> out_ = std::vector<char>(kChunk);
};

ZipWriter::ZipWriter(const std::filesystem::path& path) : path_(path) {
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw std::runtime_error("cannot create zip archive " + path.string());
}

ZipWriter::~ZipWriter() {
  if (finished_) return;
  out_.close();
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void ZipWriter::write(const void* data, std::size_t size) {
  out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out_) throw std::runtime_error("cannot write zip archive " + path_.string());
}

void ZipWriter::fail_if_broken() const {
  if (finished_) throw std::logic_error("zip archive " + path_.string() + " is already finished");
  if (broken_) throw std::runtime_error("zip archive " + path_.string() + " is incomplete after an earlier error");
}

void ZipWriter::check_name(const std::string& entry_name) const {
  fail_if_broken();
  if (entry_name.empty()) throw std::runtime_error("zip entry name is empty");
  if (entry_name.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::runtime_error("zip entry name is too long");
  }
  if (names_.count(entry_name) != 0) throw std::runtime_error("zip entry " + entry_name + " is already in the archive");
  if (entries_.size() >= kMaxEntries) throw std::runtime_error("zip archive is full: ZIP64 is not supported");
}

ZipWriter::Entry& ZipWriter::begin_entry(const std::string& entry_name, Method method, std::uint64_t expected_size) {
  if (expected_size > kMaxField) {
    throw std::runtime_error("zip entry " + entry_name + " reaches 4 GiB, which needs ZIP64 (not supported)");
  }
  const auto offset = static_cast<std::uint64_t>(out_.tellp());
  if (offset > kMaxField) throw std::runtime_error("zip archive reaches 4 GiB, which needs ZIP64 (not supported)");

  // From here until end_entry the file holds a half-written entry.
  broken_ = true;
  Entry entry{entry_name, method, dos_now()};
  entry.flags = is_ascii(entry_name) ? 0 : kUtf8Name;
  entry.header_offset = offset;
  // CRC and sizes are patched in once the data is written.
  Bytes header;
  header.u32(0x04034b50)
      .u16(kVersion)
      .u16(entry.flags)
      .u16(method_code(method))
      .u16(entry.modified.time)
      .u16(entry.modified.date)
      .u32(0)
      .u32(0)
      .u32(0)
      .u16(static_cast<std::uint16_t>(entry_name.size()))
      .u16(0)
      .text(entry_name);
  write(header.str().data(), header.str().size());
  entries_.push_back(std::move(entry));
  names_.insert(entry_name);
  return entries_.back();
}

void ZipWriter::end_entry(Entry& entry) {
  const auto end = out_.tellp();
  Bytes sizes;
  sizes.u32(entry.crc)
      .u32(static_cast<std::uint32_t>(entry.compressed_size))
      .u32(static_cast<std::uint32_t>(entry.uncompressed_size));
  out_.seekp(static_cast<std::streamoff>(entry.header_offset + 14));
  write(sizes.str().data(), sizes.str().size());
  out_.seekp(end);
  if (!out_) throw std::runtime_error("cannot write zip archive " + path_.string());
  broken_ = false;
}

void ZipWriter::add_file(const std::string& entry_name, const std::filesystem::path& source, Method method) {
  check_name(entry_name);
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string() + " for zip entry " + entry_name);
  std::error_code size_error;
  const std::uint64_t size = std::filesystem::file_size(source, size_error);

  Entry& entry = begin_entry(entry_name, method, size_error ? 0 : size);
  EntryWriter writer(*this, entry);
  std::vector<char> chunk(kChunk);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    writer.add(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + source.string() + " for zip entry " + entry_name);
  writer.finish();
  end_entry(entry);
}

void ZipWriter::add_bytes(const std::string& entry_name, std::string_view bytes, Method method) {
  check_name(entry_name);
  Entry& entry = begin_entry(entry_name, method, bytes.size());
  EntryWriter writer(*this, entry);
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    const std::string_view chunk = bytes.substr(at, kChunk);
    writer.add(chunk.data(), chunk.size());
  }
  writer.finish();
  end_entry(entry);
}

void ZipWriter::finish() {
  fail_if_broken();
  const auto directory_offset = static_cast<std::uint64_t>(out_.tellp());
  Bytes directory;
  for (const Entry& entry : entries_) {
    directory.u32(0x02014b50)
        .u16(kMadeBy)
        .u16(kVersion)
        .u16(entry.flags)
        .u16(method_code(entry.method))
        .u16(entry.modified.time)
        .u16(entry.modified.date)
        .u32(entry.crc)
        .u32(static_cast<std::uint32_t>(entry.compressed_size))
        .u32(static_cast<std::uint32_t>(entry.uncompressed_size))
        .u16(static_cast<std::uint16_t>(entry.name.size()))
        .u16(0)  // extra field
        .u16(0)  // comment
        .u16(0)  // disk number
        .u16(0)  // internal attributes
        .u32(kFileAttributes)
        .u32(static_cast<std::uint32_t>(entry.header_offset))
        .text(entry.name);
  }
  const std::uint64_t directory_size = directory.str().size();
  if (directory_offset > kMaxField || directory_size > kMaxField) {
    broken_ = true;
    throw std::runtime_error("zip archive reaches 4 GiB, which needs ZIP64 (not supported)");
  }
  const auto count = static_cast<std::uint16_t>(entries_.size());
  directory.u32(0x06054b50)
      .u16(0)  // this disk
      .u16(0)  // disk where the directory starts
      .u16(count)
      .u16(count)
      .u32(static_cast<std::uint32_t>(directory_size))
      .u32(static_cast<std::uint32_t>(directory_offset))
      .u16(0);  // comment
  broken_ = true;
  write(directory.str().data(), directory.str().size());
  out_.close();
  if (!out_) throw std::runtime_error("cannot write zip archive " + path_.string());
  broken_ = false;
  finished_ = true;
}

}  // namespace bexlo
