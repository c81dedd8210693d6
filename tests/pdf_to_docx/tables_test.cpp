// Tables through real PDFs: a page of tables the test writes, set into a PDF
// by LibreOffice, and the property table of a manual that Debian ships.
// Each is converted by us and read back from the DOCX cell by cell, against
// the source's own cells.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <iostream>
#include <sstream>

#include "core/process.h"
#include "pdf/document.h"
#include "pdf_to_docx/convert.h"
#include "pdf_to_docx/office.h"
#include "pdf_to_docx/source_document.h"
#include "testkit/pdf_fixtures.h"
#include "testkit/temp_dir.h"

using namespace bexlo;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Lower-cased words of a text joined by single spaces: how two cells are
// compared, so that line breaks and punctuation around words do not count.
std::string normal(const std::string& text) {
  std::string out;
  for (const auto& word : docx_testing::normal_words(text)) out += (out.empty() ? "" : " ") + word;
  return out;
}

std::string text_of(const pugi::xml_node& node) {
  std::string out;
  for (const auto& t : node.select_nodes(".//w:t")) out += std::string(t.node().text().get()) + " ";
  return out;
}

struct DocxBody {
  std::vector<Rows> tables;           // the cells of each table, in order
  std::vector<bool> ruled;            // whether each table has borders
  std::vector<std::string> outside;   // the body's paragraphs outside tables
};

DocxBody read_docx_body(const std::filesystem::path& docx) {
  std::string xml;
  for (const auto& entry : testkit::read_zip(docx)) {
    if (entry.name == "word/document.xml") xml = entry.data;
  }
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(xml.c_str())) << docx;
  DocxBody body;
  for (const auto& child : document.child("w:document").child("w:body").children()) {
    if (std::string(child.name()) == "w:p") body.outside.push_back(normal(text_of(child)));
    if (std::string(child.name()) != "w:tbl") continue;
    Rows rows;
    for (const auto& tr : child.children("w:tr")) {
      rows.emplace_back();
      for (const auto& tc : tr.children("w:tc")) rows.back().push_back(normal(text_of(tc)));
    }
    body.tables.push_back(std::move(rows));
    body.ruled.push_back(child.child("w:tblPr").child("w:tblBorders") != nullptr);
  }
  return body;
}

// Share of the source's cells found in the same row and column of ours.
double cell_agreement(const Rows& source, const Rows& ours) {
  std::size_t cells = 0, agreeing = 0;
  for (std::size_t r = 0; r < source.size(); ++r) {
    for (std::size_t c = 0; c < source[r].size(); ++c) {
      ++cells;
      if (r < ours.size() && c < ours[r].size() && ours[r][c] == normal(source[r][c])) ++agreeing;
    }
  }
  return cells == 0 ? 1 : static_cast<double>(agreeing) / static_cast<double>(cells);
}

// Every source row's words stay together in the row of ours at its place,
// none moved to another row or out of the table.
void expect_rows_kept(const Rows& source, const Rows& ours, const std::string& what) {
  ASSERT_EQ(ours.size(), source.size()) << what;
  for (std::size_t r = 0; r < source.size(); ++r) {
    std::string expected, actual;
    for (const auto& cell : source[r]) expected += normal(cell) + " | ";
    for (const auto& cell : ours[r]) actual += cell + " | ";
    EXPECT_EQ(actual, expected) << what << ", row " << r + 1;
  }
}

TEST(Tables, NarrowWideRuledAndBorderlessTablesKeepTheirRowsAndCells) {
  testkit::TempDir dir("bexlo-pdf2docx-tables");
  const docx_testing::TablesDocument source = docx_testing::write_tables_docx(dir / "tables.docx");
  docx_testing::libreoffice_convert({dir / "tables.docx"}, "pdf", dir.path());
  ASSERT_TRUE(std::filesystem::exists(dir / "tables.pdf"));
  ASSERT_EQ(testkit::page_count(dir / "tables.pdf"), 1) << "the fixture fits one page";
  std::filesystem::create_directories(dir / "ours");
  const auto summary = pdf_to_docx::convert_pdf_to_docx(dir / "tables.pdf", dir / "ours" / "tables.docx");
  EXPECT_EQ(summary.tables, static_cast<int>(source.tables.size()));

  const DocxBody body = read_docx_body(dir / "ours" / "tables.docx");
  ASSERT_EQ(body.tables.size(), source.tables.size());
  for (std::size_t t = 0; t < source.tables.size(); ++t) {
    const auto& table = source.tables[t];
    const double agreement = cell_agreement(table.rows, body.tables[t]);
    std::cout << "cell agreement, " << table.what << ": " << agreement << "\n";
    RecordProperty("cell_agreement_" + std::to_string(t + 1), std::to_string(agreement));
    EXPECT_GE(agreement, 0.95) << table.what;
    expect_rows_kept(table.rows, body.tables[t], table.what);
    EXPECT_EQ(body.ruled[t], table.ruled) << table.what;
  }
  // The sentences between the tables stay paragraphs of their own.
  for (const auto& sentence : source.prose) {
    EXPECT_NE(std::find(body.outside.begin(), body.outside.end(), normal(sentence)), body.outside.end())
        << sentence;
  }
  // And LibreOffice reads our tables back as tables.
  docx_testing::libreoffice_convert({dir / "ours" / "tables.docx"}, "html", dir / "ours");
  const std::string html = testkit::read_file(dir / "ours" / "tables.html");
  std::size_t count = 0;
  for (auto at = html.find("<table"); at != std::string::npos; at = html.find("<table", at + 1)) ++count;
  EXPECT_EQ(count, source.tables.size());
}

std::string gunzip(const std::filesystem::path& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(in);
  return out;
}

// The property table of the manual's second page as Ghostscript's text
// output lays it out: a name, a one-word type and a description whose
// lines run on at the description's column.
Rows reference_properties(const std::filesystem::path& pdf) {
  process::Command command;
  command.argv = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=txtwrite", "-dFirstPage=1",
                  "-dLastPage=1", "-sOutputFile=-", pdf.string()};
  command.output = process::Output::Stdout;
  command.time_limit = 60s;
  const process::Result result = process::run(command);
  EXPECT_TRUE(result.ok()) << result.error;
  Rows rows;
  std::size_t name_column = std::string::npos, description_column = 0;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::istringstream words(line.substr(indent));
    std::string name, type, rest;
    words >> name >> type;
    std::getline(words >> std::ws, rest);
    if (name_column == std::string::npos) {
      if (name != "style") continue;  // the table's first row
      name_column = indent;
      description_column = line.find(rest, indent + name.size() + type.size());
    }
    if (indent == name_column && !rest.empty()) {
      rows.push_back({name, type, rest});
    } else if (indent + 2 >= description_column && indent <= description_column + 2 && !rows.empty()) {
      rows.back()[2] += " " + line.substr(indent);
    } else {
      break;  // the text after the table
    }
  }
  return rows;
}

TEST(Tables, AManualsPropertyTableKeepsEachPropertyInItsOwnRow) {
  const std::filesystem::path manual = "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz";
  ASSERT_TRUE(std::filesystem::exists(manual)) << "scripts/setup installs fontconfig, whose manual this is";
  testkit::TempDir dir("bexlo-pdf2docx-manual");
  testkit::write_file(dir / "manual.pdf", gunzip(manual));
  {
    pdf::Document document = pdf::Document::open(dir / "manual.pdf");
    document.keep_pages({1});
    document.save(dir / "page2.pdf");
  }
  const Rows reference = reference_properties(dir / "page2.pdf");
  ASSERT_GE(reference.size(), 40u) << "Ghostscript's text of the page holds the property table";

  pdf_to_docx::convert_pdf_to_docx(dir / "page2.pdf", dir / "page2.docx");
  const DocxBody body = read_docx_body(dir / "page2.docx");
  ASSERT_EQ(body.tables.size(), 1u) << "one table holds all the properties";
  const double agreement = cell_agreement(reference, body.tables[0]);
  std::cout << "cell agreement, the manual's property table: " << agreement << " over " << reference.size()
            << " rows\n";
  RecordProperty("cell_agreement", std::to_string(agreement));
  EXPECT_GE(agreement, 0.95);
  expect_rows_kept(reference, body.tables[0], "property table");
}

}  // namespace
