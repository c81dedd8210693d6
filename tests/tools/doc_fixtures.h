#pragma once
// Files the document tool tests make for themselves, and independent readers
// (MuPDF's and qpdf's command line tools, Python's zipfile) for what the
// tools produce.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace bexlo::testkit {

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
