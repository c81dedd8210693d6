#pragma once
// Small PDFs made with MuPDF, whose page texts show which page is which, and
// readers for what the PDF tools produce.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bexlo::testkit {

// Writes a PDF of `page_count` pages; page k (from 1) reads "<label> page <k>".
void make_pdf(const std::filesystem::path& path, int page_count, const std::string& label);

// Each page's extracted text, leading and trailing white space removed.
std::vector<std::string> page_texts(const std::filesystem::path& path);

int page_count(const std::filesystem::path& path);

// The "error: ..." messages (without the prefix) that MuPDF's own command
// line tool prints for `mutool info <path>`: an independent record of what
// MuPDF says about a file.
std::vector<std::string> mutool_errors(const std::filesystem::path& path);

struct ZipEntry {
  std::string name;
  int method;  // 0 stored, 8 deflate
  std::uint32_t crc;
  std::string data;
};

// Every entry of a ZIP archive, in central directory order. Throws
// std::runtime_error when the archive is malformed, a local header disagrees
// with the central directory, or a CRC does not match the data.
std::vector<ZipEntry> read_zip(const std::filesystem::path& path);

}  // namespace bexlo::testkit
