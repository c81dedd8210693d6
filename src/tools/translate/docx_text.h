#pragma once
// The paragraphs of a DOCX document's body, read and rewritten in place:
// every other part of the package (styles, pictures, headers) is kept as it
// was.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bexlo::tools::translate {

class DocxText {
 public:
  // Reads the package and its word/document.xml. Throws std::runtime_error
  // naming the file when it is not a ZIP archive or holds no readable body.
  static DocxText open(const std::filesystem::path& path);
  ~DocxText();
  DocxText(DocxText&&) noexcept;
  DocxText& operator=(DocxText&&) noexcept;

  // Every paragraph of the body at any depth (tables, text boxes), in
  // document order, that has at least one text run and whose text, stripped,
  // is not empty. Indexes into the calls below.
  std::size_t paragraph_count() const;

  // The paragraph's runs' texts joined (tabs as "\t", breaks as "\n").
  std::string text(std::size_t paragraph) const;

  // Puts `text` into the paragraph's first run and empties the others, so the
  // paragraph takes the first run's formatting. Only text leaves the runs:
  // pictures, fields and their formatting stay.
  void replace_text(std::size_t paragraph, const std::string& text);

  // Writes the package with the edited body to `path`, through a part file.
  void save(const std::filesystem::path& path) const;

 private:
  struct Impl;
  explicit DocxText(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bexlo::tools::translate
