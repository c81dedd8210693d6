#include "core/zip_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "testkit/temp_dir.h"

namespace bexlo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testkit::TempDir;
using testkit::write_file;

// Python's zipfile is an independent reader: it checks every CRC (testzip)
// and reports what each entry holds. It reads the central directory only, so
// the local headers are compared with it here as well.
constexpr const char* kPythonReader = R"PY(
import json, struct, sys, time, zipfile
raw = open(sys.argv[1], "rb").read()
def local_header_matches(i):
    sig, _, flags, method, t, d, crc, compressed, size, name_len, _ = struct.unpack_from("<IHHHHHIIIHH", raw, i.header_offset)
    y, mo, day, h, mi, sec = i.date_time
    return (sig == 0x04034b50 and flags == i.flag_bits and method == i.compress_type and crc == i.CRC
            and compressed == i.compress_size and size == i.file_size
            and d == ((y - 1980) << 9 | mo << 5 | day) and t == (h << 11 | mi << 5 | sec // 2)
            and raw[i.header_offset + 30:i.header_offset + 30 + name_len] == i.orig_filename.encode("utf-8"))
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = [{"name": i.filename, "method": i.compress_type, "crc": i.CRC,
                "size": i.file_size, "compressed": i.compress_size,
                "age": time.time() - time.mktime(i.date_time + (0, 0, -1)),
                "local_header_matches": local_header_matches(i),
                "data": z.read(i).hex()} for i in z.infolist()]
print(json.dumps({"bad": bad, "entries": entries}))
)PY";

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
  return output;
}

struct ReadEntry {
  std::string name;
  int method;
  std::uint32_t crc;
  std::uint64_t compressed;
  double age_seconds;
  std::string data;
};

std::vector<ReadEntry> read_with_python(const fs::path& archive) {
  const std::string output = run("python3 -c '" + std::string(kPythonReader) + "' '" + archive.string() + "'");
  const Json listing = Json::parse(output);  // throws, failing the test, if python could not read it
  if (!listing["bad"].is_null()) throw std::runtime_error("bad CRC in entry " + listing["bad"].dump());
  std::vector<ReadEntry> entries;
  for (const Json& e : listing["entries"]) {
    std::string data;
    const std::string hex = e["data"];
    for (std::size_t i = 0; i < hex.size(); i += 2) data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    EXPECT_EQ(e["size"].get<std::uint64_t>(), data.size()) << e["name"];
    EXPECT_TRUE(e["local_header_matches"].get<bool>()) << e["name"];
    entries.push_back({e["name"], e["method"], e["crc"], e["compressed"], e["age"], data});
  }
  return entries;
}

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// Big enough to span several read chunks, half noise and half repetition so
// deflate has both kinds of input.
std::string sample_data(std::size_t size) {
  std::mt19937 random(7);
  std::string data;
  while (data.size() < size) {
    data += static_cast<char>(random() & 0xFF);
    if (data.size() % 1024 == 0) data += std::string(1024, 'x');
  }
  data.resize(size);
  return data;
}

TEST(ZipWriter, KnownCrc) {
  TempDir dir;
  {
    ZipWriter zip(dir / "fox.zip");
    zip.add_bytes("fox.txt", "The quick brown fox jumps over the lazy dog", ZipWriter::Method::Stored);
    zip.finish();
  }
  const auto entries = read_with_python(dir / "fox.zip");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].crc, 0x414FA339u);
}

struct EntryCase {
  std::string name;
  std::string content;
  bool from_file;
  ZipWriter::Method method;
};

TEST(ZipWriter, EntriesOfEveryKindReadBack) {
  const std::vector<EntryCase> cases = {
      {"stored.txt", "hello, stored\n", false, ZipWriter::Method::Stored},
      {"deflated.txt", std::string(5000, 'a') + "end", false, ZipWriter::Method::Deflate},
      {"empty-stored", "", false, ZipWriter::Method::Stored},
      {"empty-deflated", "", false, ZipWriter::Method::Deflate},
      {"dir/file-stored.bin", sample_data(700 * 1024), true, ZipWriter::Method::Stored},
      {"dir/file-deflated.bin", sample_data(900 * 1024), true, ZipWriter::Method::Deflate},
      {"empty-file", "", true, ZipWriter::Method::Stored},
      {"caf\xc3\xa9.txt", "utf-8 name", false, ZipWriter::Method::Deflate},
  };
  TempDir dir;
  {
    ZipWriter zip(dir / "all.zip");
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const EntryCase& c = cases[i];
      if (c.from_file) {
        const fs::path source = dir / ("source" + std::to_string(i));
        write_file(source, c.content);
        zip.add_file(c.name, source, c.method);
      } else {
        zip.add_bytes(c.name, c.content, c.method);
      }
    }
    zip.finish();
  }

  const auto entries = read_with_python(dir / "all.zip");
  ASSERT_EQ(entries.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const EntryCase& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries[i].name, c.name);
    EXPECT_EQ(entries[i].method, c.method == ZipWriter::Method::Stored ? 0 : 8);
    EXPECT_EQ(entries[i].crc, crc_of(c.content));
    EXPECT_TRUE(entries[i].data == c.content) << "content differs";
    if (c.method == ZipWriter::Method::Stored) {
      EXPECT_EQ(entries[i].compressed, c.content.size());
    }
    // DOS times have two-second steps and no time zone: allow for both.
    EXPECT_LT(std::abs(entries[i].age_seconds), 60.0);
  }
  EXPECT_LT(entries[1].compressed, 100u) << "repetitive text deflates to little";
}

TEST(ZipWriter, EmptyArchiveIsValid) {
  TempDir dir;
  {
    ZipWriter zip(dir / "empty.zip");
    zip.finish();
  }
  EXPECT_TRUE(read_with_python(dir / "empty.zip").empty());
  EXPECT_EQ(fs::file_size(dir / "empty.zip"), 22u);
}

TEST(ZipWriter, UnfinishedArchiveIsRemoved) {
  TempDir dir;
  {
    ZipWriter zip(dir / "partial.zip");
    zip.add_bytes("a", "data", ZipWriter::Method::Deflate);
    EXPECT_TRUE(fs::exists(dir / "partial.zip"));
  }
  EXPECT_FALSE(fs::exists(dir / "partial.zip"));
}

TEST(ZipWriter, BadEntriesAreRefusedAndTheArchiveStaysUsable) {
  TempDir dir;
  {
    ZipWriter zip(dir / "ok.zip");
    zip.add_bytes("a", "first", ZipWriter::Method::Stored);
    EXPECT_THROW(zip.add_bytes("a", "again", ZipWriter::Method::Stored), std::runtime_error);
    EXPECT_THROW(zip.add_bytes("", "nameless", ZipWriter::Method::Stored), std::runtime_error);
    EXPECT_THROW(zip.add_file("b", dir / "missing", ZipWriter::Method::Stored), std::runtime_error);
    zip.add_bytes("c", "third", ZipWriter::Method::Stored);
    zip.finish();
    EXPECT_THROW(zip.add_bytes("d", "late", ZipWriter::Method::Stored), std::logic_error);
  }
  const auto entries = read_with_python(dir / "ok.zip");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name + entries[0].data + entries[1].name + entries[1].data, "afirstcthird");
}

TEST(ZipWriter, RefusesEntriesThatNeedZip64) {
  TempDir dir;
  // Sparse: takes no disk space, and the writer must refuse before reading it.
  const fs::path huge = dir / "huge";
  write_file(huge, "");
  fs::resize_file(huge, (std::uint64_t{1} << 32) + 1);
  {
    ZipWriter zip(dir / "big.zip");
    for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Deflate}) {
      try {
        zip.add_file("huge", huge, method);
        ADD_FAILURE() << "a 4 GiB entry was accepted";
      } catch (const std::runtime_error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr("ZIP64"));
      }
    }
    zip.finish();
  }
  EXPECT_TRUE(read_with_python(dir / "big.zip").empty());
}

TEST(ZipWriter, CannotCreateInMissingFolder) {
  TempDir dir;
  EXPECT_THROW(ZipWriter(dir / "no" / "such.zip"), std::runtime_error);
}

}  // namespace
}  // namespace bexlo
