#pragma once
// Files the document tool tests make for themselves, and independent readers
// (MuPDF's and qpdf's command line tools, Python's zipfile) for what the
// tools produce.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "testkit/temp_dir.h"

namespace bexlo::testkit {

// A fresh folder per test with inputs/ made and outputs/ left for the tool
// to make, as a worker hands them over.
class ToolFolders : public ::testing::Test {
 protected:
  explicit ToolFolders(const std::string& prefix) : dir(prefix) {}
  void SetUp() override { std::filesystem::create_directories(inputs); }

  // The file names in `path`, sorted; none when it does not exist.
  static std::vector<std::string> folder(const std::filesystem::path& path);

  TempDir dir;
  std::filesystem::path inputs = dir / "inputs";
  std::filesystem::path outputs = dir / "outputs";
};

struct PageSpec {
  double width;
  double height;
};

// A PDF whose pages have the given sizes in points, each with a grey frame
// drawn inside it.
void make_sized_pdf(const std::filesystem::path& path, const std::vector<PageSpec>& pages);

// A one-page PDF, 72 × 72 points, showing a `pixels` × `pixels` colour
// picture stored without compression (so 72 points hold `pixels` dpi).
void make_picture_pdf(const std::filesystem::path& path, int pixels);

// About 1 KiB: ten levels of a page tree whose four kids are the same node,
// each claiming the pages below it. A reader that follows the references
// and trusts the counts goes through a million pages (Ghostscript prints
// two errors for each, over 100 MB in 15 s); our page walk reads a damaged
// tree.
std::string repeated_page_tree_pdf();

// `source` encrypted with a user password by qpdf.
void encrypt_pdf(const std::filesystem::path& source, const std::filesystem::path& target);

// (width, height) of each picture in a PDF, as `mutool info -I` lists them.
std::vector<std::pair<int, int>> pdf_picture_sizes(const std::filesystem::path& path);

// Each page's size in points, as MuPDF reads it.
std::vector<PageSpec> pdf_page_sizes(const std::filesystem::path& path);

// An XHTML page rendered to PNG by `mutool draw` at `dpi`.
void render_html_to_png(const std::string& body_html, const std::filesystem::path& png, int dpi);

// Reads an Office Open XML package with Python's zipfile and XML parser and
// fails the test when an XML part is malformed, a content type is missing or
// a relationship points at a part that does not exist. Returns
// {"parts": [names], "xml": {name: text}} for the XML parts.
Json read_ooxml_package(const std::filesystem::path& path);

// Output of a command, failing the test when it does not exit with 0.
std::string command_output(const std::vector<std::string>& argv);

}  // namespace bexlo::testkit
