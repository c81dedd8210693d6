#pragma once
// A small report written as DOCX by the tests themselves, for LibreOffice to
// turn into the PDF the converter reads: headings, bold and italic words, a
// picture, a table and a stretch of two-column text. The test knows every
// word and where it stands.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace bexlo::docx_testing {

struct SourceDocument {
  std::vector<std::string> words;               // every word in reading order, as written
  std::set<std::string> bold;                   // words set in bold (and only those)
  std::set<std::string> italic;                 // words set in italics
  std::string before_picture;                   // the last word before the picture
  std::string after_picture;                    // the first word after it
  std::vector<std::vector<std::string>> table;  // cell texts
};

// Writes the report to `path` and describes it.
SourceDocument write_source_docx(const std::filesystem::path& path);

struct SourceTable {
  std::string what;                            // for messages: "narrow, ruled"
  bool ruled = false;                          // drawn with lines around and between the cells
  std::vector<std::vector<std::string>> rows;  // cell texts, row by row
};

struct TablesDocument {
  std::vector<SourceTable> tables;  // in document order
  std::vector<std::string> prose;   // the paragraphs between them, in order
};

// Writes a page of tables to `path`, each introduced by a sentence: a narrow
// ruled 3 x 3 grid, a ruled table across the page whose notes run over
// several lines, a table without rules whose figures are set flush right,
// a command's option list without rules, as manuals set them, and ruled
// grids of three rows and of two whose words fill their cells up to the
// rules.
TablesDocument write_tables_docx(const std::filesystem::path& path);

// A PNG of width x height pixels in a colour gradient; with alpha, its left
// half is transparent.
std::string gradient_png(int width, int height, bool with_alpha = false);

// Lower-cased words with their surrounding punctuation removed; tokens with
// no letter or digit (table rules, bullets) are dropped.
std::vector<std::string> normal_words(const std::string& text);

// Share of the words that agree in order: the longest common subsequence
// over the length of the longer sequence (1 for identical sequences).
double word_agreement(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

}  // namespace bexlo::docx_testing
