#pragma once
// PDF to DOCX by layout: each page's structured text becomes paragraphs
// (one per block of text, its lines joined), runs with the font family,
// size, bold, italic and colour of their characters, pictures and simple
// tables, in reading order; each page becomes a section of the same size
// and margins, starting on a new page.
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "pdf_to_docx/model.h"

namespace bexlo::pdf_to_docx {

// The input cannot be converted for a reason the user can act on (a
// password, no pages); what() is the message to show.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  // Called after each page with (pages done, page count); may be empty.
  std::function<void(int, int)> on_page;
};

struct Summary {
  int pages = 0;
  int paragraphs = 0;  // outside tables
  int tables = 0;
  int pictures = 0;
};

// The document model of a PDF, for callers that work on the paragraphs
// before writing them out. Throws InputError, or pdf::PdfError when MuPDF
// cannot read the file.
DocumentModel read_pdf_layout(const std::filesystem::path& pdf, const Options& options = {});

// Converts all pages of `pdf` into a DOCX at `docx`. Throws as
// read_pdf_layout, and std::runtime_error when the output cannot be written.
Summary convert_pdf_to_docx(const std::filesystem::path& pdf, const std::filesystem::path& docx,
                            const Options& options = {});

}  // namespace bexlo::pdf_to_docx
