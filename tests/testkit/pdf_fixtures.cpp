/*
 * Makes small PDF files for tests and reads results back: page texts, the errors mutool reports,
 * and the entries of a ZIP archive. The PDF work goes through pdf::Document, while the ZIP reader
 * parses the bytes itself and is strict, throwing on disagreement between the headers, sizes and
 * checksums it compares. It walks the central directory from the end record, follows each entry to
 * its local header and unpacks the data behind it.
 */
#include "testkit/pdf_fixtures.h"

#include <zlib.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "pdf/document.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {
namespace {

std::string trimmed(const std::string& text) {
  constexpr const char* kSpace = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(kSpace);
  // Text made only of white space has no first character to keep and becomes empty.
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class ZipBytes {
 public:
  explicit ZipBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // ZIP numbers are little-endian: the bytes 0x50 0x4b read as 0x4b50. Each byte is checked
  // against the end of the data on its own.
  std::uint32_t u16(std::size_t at) const { return byte(at) | byte(at + 1) << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  std::string text(std::size_t at, std::size_t size) const {
    need(at, size);
    return bytes_.substr(at, size);
  }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::uint32_t byte(std::size_t at) const {
    need(at, 1);
    return static_cast<unsigned char>(bytes_[at]);
  }
  void need(std::size_t at, std::size_t size) const {
    // Compares size with the bytes left instead of adding at and size, since that sum could wrap
    // around and pass.
    if (at > bytes_.size() || size > bytes_.size() - at) throw std::runtime_error("zip: read past the end");
  }
  std::string bytes_;
};

std::string inflate_raw(const std::string& compressed, std::size_t size) {
  std::string out(size, '\0');
  z_stream stream{};
  // Negative window bits select raw deflate data, which is how ZIP stores it, without the zlib
  // header and checksum.
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::runtime_error("zip: inflateInit2");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&stream, Z_FINISH);
  // The stream must end exactly where both buffers do, so a wrong recorded size in either
  // direction is rejected. This is worked out before inflateEnd so that the zlib state is released
  // on failure too.
  const bool complete = status == Z_STREAM_END && stream.avail_out == 0 && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) throw std::runtime_error("zip: deflate data does not inflate to the recorded size");
  return out;
}

}  // namespace

void make_pdf(const std::filesystem::path& path, int page_count, const std::string& label) {
  pdf::Document document = pdf::Document::create();
  // Page numbers in the text start at 1, so the label "A" gives "A page 1" first, although
  // page_texts returns that page at index 0.
  for (int page = 1; page <= page_count; ++page) document.append_text_page(label + " page " + std::to_string(page));
  // A bare file name has no parent directory to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  document.save(path);
}

std::vector<std::string> page_texts(const std::filesystem::path& path) {
  const pdf::Document document = pdf::Document::open(path);
  std::vector<std::string> texts;
  const int count = document.page_count();
  for (int page = 0; page < count; ++page) texts.push_back(trimmed(document.page_text(page)));
  return texts;
}

int page_count(const std::filesystem::path& path) { return pdf::Document::open(path).page_count(); }

std::vector<std::string> mutool_errors(const std::filesystem::path& path) {
  // The order of the redirections matters: stderr is first pointed at the pipe, then stdout alone
  // is sent to /dev/null.
  const std::string command = "mutool info " + shell_quoted(path.string()) + " 2>&1 >/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::vector<std::string> errors;
  std::string line;
  // c is an int so that EOF stays distinct from the byte 0xff.
  for (int c; (c = std::fgetc(pipe.get())) != EOF;) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    constexpr std::string_view kPrefix = "error: ";
    // Lines without the prefix, such as warnings, are dropped, and "error: bad xref" is returned
    // as "bad xref".
    if (line.starts_with(kPrefix)) errors.push_back(line.substr(kPrefix.size()));
    line.clear();
  }
  return errors;
}

std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  const ZipBytes zip(read_file(path));
  constexpr std::size_t kEndRecord = 22;
  if (zip.size() < kEndRecord) throw std::runtime_error("zip: too short");
  // No archive comment is expected, so the end record closes the file.
  const std::size_t end = zip.size() - kEndRecord;
  if (zip.u32(end) != 0x06054b50) throw std::runtime_error("zip: no end of central directory record");
  const std::uint32_t count = zip.u16(end + 10);
  const std::size_t directory_size = zip.u32(end + 12);
  std::size_t at = zip.u32(end + 16);
  // The directory must touch the end record: one at offset 100 with 60 bytes needs the record at
  // 160. Extra bytes between them are refused.
  if (at + directory_size != end) throw std::runtime_error("zip: central directory does not end at the end record");

  std::vector<ZipEntry> entries;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (zip.u32(at) != 0x02014b50) throw std::runtime_error("zip: bad central directory entry");
    ZipEntry entry;
    entry.method = static_cast<int>(zip.u16(at + 10));
    entry.crc = zip.u32(at + 16);
    const std::size_t compressed_size = zip.u32(at + 20);
    const std::size_t size = zip.u32(at + 24);
    const std::size_t name_size = zip.u16(at + 28);
    const std::size_t local = zip.u32(at + 42);
    entry.name = zip.text(at + 46, name_size);
    // Steps to the next directory entry: 46 fixed bytes, then the name, the extra field and the
    // comment. A 5-byte name alone makes 51.
    at += 46 + name_size + zip.u16(at + 30) + zip.u16(at + 32);

    if (zip.u32(local) != 0x04034b50) throw std::runtime_error("zip: bad local header for " + entry.name);
    // The local header repeats these values. Archives written as a stream, which leave them zero
    // here and put them after the data, are therefore refused unless the values really are zero.
    if (static_cast<int>(zip.u16(local + 8)) != entry.method || zip.u32(local + 14) != entry.crc ||
        zip.u32(local + 18) != compressed_size || zip.u32(local + 22) != size ||
        zip.text(local + 30, zip.u16(local + 26)) != entry.name) {
      throw std::runtime_error("zip: local header disagrees with the central directory for " + entry.name);
    }
    // The extra field's length comes from the local header, since it may differ from the one in
    // the directory. A header at 0 with a 5-byte name and no extra field has its data at 35.
    const std::string raw = zip.text(local + 30 + zip.u16(local + 26) + zip.u16(local + 28), compressed_size);
    if (entry.method == 0) {
      if (compressed_size != size) throw std::runtime_error("zip: stored entry sizes differ for " + entry.name);
      entry.data = raw;
    } else if (entry.method == 8) {
      entry.data = inflate_raw(raw, size);
    } else {
      throw std::runtime_error("zip: unknown method for " + entry.name);
    }
    // The checksum covers the unpacked data, so it also checks the inflating.
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(entry.data.data()), entry.data.size());
    if (crc != entry.crc) throw std::runtime_error("zip: CRC mismatch for " + entry.name);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace bexlo::testkit
